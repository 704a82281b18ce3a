/*
 * Turns the scoring options of a command into a Scoring and runs the filter chain it selects.
 * GOption stores the raw strings in a ScoringOptions, finish() checks and converts them, and a
 * ScoringChain holding the result picks the chain for a message. scoring_from_arguments() is the
 * second way in: it parses a list such as arguments() makes and ends in the same finish(). The
 * parameter table, the raw values and logistic_field() share one index, so their order must agree.
 */
#include "brenvok-mail/scoring.h"

#include <cmath>
#include <iterator>
#include <vector>

#include "brenvok-mail/verdict.h"
#include "filter/chains.h"
#include "filter/filter-manager.h"
#include "filter/message-data.h"

namespace {

struct Parameter {
  const char *name;  // the long option
  double FisherParams::*field;
  const char *help;
  const char *arg;
};

// A row's position is also its index in values_ and in logistic_field(), so moving or inserting a
// row means changing the numbers there too.
const Parameter kParameters[] = {
    {"robs", &FisherParams::s,
     "Fisher: strength S of the belief in the unknown-token probability "
     "(default 0.0178)",
     "S"},
    {"robx", &FisherParams::x,
     "Fisher: probability X of a token never seen (default 0.52)", "X"},
    {"min-dev", &FisherParams::min_dev,
     "Fisher: combine only tokens at least D from 0.5 (default 0.1)", "D"},
    {"junk-cutoff", &FisherParams::junk_cutoff,
     "Fisher, logistic: junk at or above P (default 0.99999925; logistic "
     "0.826)",
     "P"},
    {"clean-cutoff", &FisherParams::clean_cutoff,
     "Fisher, logistic: clean at or below P (default 0.425; logistic 0.278)",
     "P"},
};
// values_ has five slots; with a sixth row the loops over this table would run past its end.
static_assert(std::size(kParameters) == 5);

// The cut-offs, the parameters the logistic method takes as well.
double LogisticParams::*logistic_field(size_t i) {
  // 3 and 4 are the rows of --junk-cutoff and --clean-cutoff. Null marks a parameter the logistic
  // method does not take, which finish() relies on to refuse it.
  if (i == 3) return &LogisticParams::junk_cutoff;
  if (i == 4) return &LogisticParams::clean_cutoff;
  return nullptr;
}

}  // namespace

// GOption allocates the strings it stores here and leaves them to this object. Options not given
// are still null, which g_free() accepts.
ScoringOptions::~ScoringOptions() {
  g_free(method_);
  for (gchar *v : values_) g_free(v);
}

// Gives back the text as typed, leaving out options that were not given, so the reader's defaults
// apply to them. A method of logistic with a junk cut-off of 0.9 gives "--method=logistic",
// "--junk-cutoff=0.9".
std::vector<std::string> ScoringOptions::arguments() const {
  std::vector<std::string> out;
  if (method_ != nullptr) out.push_back(std::string("--method=") + method_);
  for (size_t i = 0; i < std::size(kParameters); i++)
    if (values_[i] != nullptr)
      out.push_back(std::string("--") + kParameters[i].name + "=" + values_[i]);
  return out;
}

bool scoring_from_arguments(const std::vector<std::string> &arguments,
                            Scoring *scoring, long long *max_size,
                            std::string *error) {
  ScoringOptions options;
  gchar *size_text = nullptr;
  std::vector<GOptionEntry> entries;
  options.add_entries(&entries);
  if (max_size != nullptr)
    entries.push_back(
        {"max-size", 0, 0, G_OPTION_ARG_STRING, &size_text, "", "BYTES"});
  entries.push_back(
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
  GOptionContext *context = g_option_context_new(nullptr);
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_add_main_entries(context, entries.data(), nullptr);
  // GOption takes the first element for the program name and does not parse it, so a placeholder
  // fills that place.
  std::vector<gchar *> argv = {g_strdup("service")};
  for (const std::string &a : arguments) {
    // Only options: an operand would be a file of the service's host.
    if (a.rfind("--", 0) != 0) {
      *error = "not an option: '" + a + "'";
      for (gchar *p : argv) g_free(p);
      g_option_context_free(context);
      return false;
    }
    argv.push_back(g_strdup(a.c_str()));
  }
  // The extra zeroed slot is the terminating NULL. From here strv owns the strings and argv must
  // not free them; the early return above still frees them through argv.
  gchar **strv = g_new0(gchar *, argv.size() + 1);
  for (size_t i = 0; i < argv.size(); i++) strv[i] = argv[i];
  // What is parsed is taken out of strv and freed.
  GError *gerror = nullptr;
  bool ok = g_option_context_parse_strv(context, &strv, &gerror);
  if (!ok) {
    *error = gerror->message;
    g_error_free(gerror);
  } else if (g_strv_length(strv) > 1) {
    *error = std::string("not an option: '") + strv[1] + "'";
    ok = false;
  }
  // Runs only after a clean parse, so *error keeps the first failure.
  if (ok) ok = options.finish(scoring, error);
  if (ok && size_text != nullptr && max_size != nullptr) {
    char *end = nullptr;
    long long v = g_ascii_strtoll(size_text, &end, 10);
    // The whole text must be a number: "10k" stops at the k and is refused, as is an empty value.
    // Without the option *max_size keeps what the caller put there.
    if (end == size_text || *end != '\0' || v < 0) {
      *error = "--max-size needs a number of bytes";
      ok = false;
    } else {
      *max_size = v;
    }
  }
  g_free(size_text);
  g_strfreev(strv);
  g_option_context_free(context);
  return ok;
}

// The entries point into this object, so it must stay alive until the parse is over.
void ScoringOptions::add_entries(std::vector<GOptionEntry> *entries) {
  entries->push_back({"method", 0, 0, G_OPTION_ARG_STRING, &method_,
                      "Score with METHOD: fisher (Robinson's token "
                      "probability with Fisher's combining, the default), "
                      "designed (brenvok's own) or logistic (the logistic "
                      "model learned with the counts)",
                      "METHOD"});
  for (size_t i = 0; i < std::size(kParameters); i++)
    entries->push_back({kParameters[i].name, 0, 0, G_OPTION_ARG_STRING,
                        &values_[i], kParameters[i].help, kParameters[i].arg});
}

bool ScoringOptions::finish(Scoring *scoring, std::string *error) const {
  *scoring = Scoring{};
  // The method is settled before any parameter is read, because it decides which parameters are
  // allowed and which struct they go to.
  if (method_ != nullptr) {
    if (g_strcmp0(method_, "fisher") == 0) {
      scoring->method = ScoringMethod::kFisher;
    } else if (g_strcmp0(method_, "logistic") == 0) {
      scoring->method = ScoringMethod::kLogistic;
    } else if (g_strcmp0(method_, "designed") == 0) {
      scoring->method = ScoringMethod::kDesigned;
    } else {
      *error = std::string("--method: unknown method '") + method_ +
               "' (designed, fisher or logistic)";
      return false;
    }
  }
  for (size_t i = 0; i < std::size(kParameters); i++) {
    const gchar *text = values_[i];
    if (text == nullptr) continue;
    std::string option = std::string("--") + kParameters[i].name;
    bool logistic = scoring->method == ScoringMethod::kLogistic &&
                    logistic_field(i) != nullptr;
    // With logistic, --robs is refused and --junk-cutoff passes; with designed, both are refused,
    // and the message for the cut-off names both methods that take it.
    if (scoring->method != ScoringMethod::kFisher && !logistic) {
      *error = option + (logistic_field(i) != nullptr
                             ? " needs --method=fisher or --method=logistic"
                             : " needs --method=fisher");
      return false;
    }
    char *end = nullptr;
    // Reads a decimal point whatever the locale. The finite check is needed because "nan" and
    // "inf" parse as numbers.
    double v = g_ascii_strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) {
      *error = option + " needs a number, not '" + text + "'";
      return false;
    }
    if (logistic)
      scoring->logistic.*logistic_field(i) = v;
    else
      scoring->fisher.*kParameters[i].field = v;
  }
  // Both sets are checked whatever the method; the one not in use still holds its defaults.
  if (const char *why = fisher_params_check(scoring->fisher)) {
    *error = why;
    return false;
  }
  if (const char *why = logistic_params_check(scoring->logistic)) {
    *error = why;
    return false;
  }
  return true;
}

XFilterResultPtr ScoringChain::run(std::string_view bytes) const {
  if (scoring_.method == ScoringMethod::kDesigned)
    return run_chain_on(ChainKind::kClassify, bytes);
  // A new manager for each call: the logistic chain is given this message's bytes as it is built,
  // so it cannot serve another message.
  XFilterManagerPtr mgr(xfilter_manager_new());
  if (scoring_.method == ScoringMethod::kLogistic)
    logistic_classify_chain_add(mgr.get(), scoring_.logistic, bytes);
  else
    fisher_classify_chain_add(mgr.get(), scoring_.fisher);
  return run_manager_on(mgr.get(), bytes);
}

const char *ScoringChain::method_name() const {
  return scoring_method_name(scoring_.method);
}

bool ScoringChain::ready(std::string *error) const {
  // The other two methods need no model, so they are ready without a look at the store.
  if (scoring_.method != ScoringMethod::kLogistic) return true;
  return logistic_model_reading(error) != nullptr;
}

int parse_scored_sources(Invocation &inv, std::vector<GOptionEntry> entries,
                         const char *format_help, bool with_output,
                         ScoredSources *out) {
  gchar **formats = nullptr;
  ScoringOptions scoring_options;
  entries.push_back({"format", 0, 0, G_OPTION_ARG_STRING_ARRAY, &formats,
                     format_help, "FORMAT"});
  scoring_options.add_entries(&entries);
  entries.push_back(kOptionEnd);
  int status = inv.parse(entries.data(), &out->operands);
  std::string error;
  if (status == 0 && (!parse_format_values(
                          formats, &out->source_format,
                          with_output ? &out->output_name : nullptr, &error) ||
                      !scoring_options.finish(&out->scoring, &error)))
    status = inv.usage_error(error);
  // Copied out as strings because scoring_options frees its own on return.
  out->scoring_arguments = scoring_options.arguments();
  g_strfreev(formats);
  return status;
}

const char *scoring_method_name(ScoringMethod method) {
  switch (method) {
    case ScoringMethod::kFisher:
      return "fisher";
    case ScoringMethod::kLogistic:
      return "logistic";
    default:
      return "designed";
  }
}
