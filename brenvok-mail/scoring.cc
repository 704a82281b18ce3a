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
     "Fisher: junk at or above P (default 0.99)", "P"},
    {"clean-cutoff", &FisherParams::clean_cutoff,
     "Fisher: clean at or below P (default 0.45)", "P"},
};
static_assert(std::size(kParameters) == 5);

}  // namespace

ScoringOptions::~ScoringOptions() {
  g_free(method_);
  for (gchar *v : values_) g_free(v);
}

void ScoringOptions::add_entries(std::vector<GOptionEntry> *entries) {
  entries->push_back({"method", 0, 0, G_OPTION_ARG_STRING, &method_,
                      "Score with METHOD: designed (brenvok's, the default) "
                      "or fisher (Robinson's token probability with "
                      "Fisher's combining)",
                      "METHOD"});
  for (size_t i = 0; i < std::size(kParameters); i++)
    entries->push_back({kParameters[i].name, 0, 0, G_OPTION_ARG_STRING,
                        &values_[i], kParameters[i].help, kParameters[i].arg});
}

bool ScoringOptions::finish(Scoring *scoring, std::string *error) const {
  *scoring = Scoring{};
  if (method_ != nullptr) {
    if (g_strcmp0(method_, "fisher") == 0) {
      scoring->method = ScoringMethod::kFisher;
    } else if (g_strcmp0(method_, "designed") != 0) {
      *error =
          std::string("unknown method '") + method_ + "' (designed or fisher)";
      return false;
    }
  }
  for (size_t i = 0; i < std::size(kParameters); i++) {
    const gchar *text = values_[i];
    if (text == nullptr) continue;
    std::string option = std::string("--") + kParameters[i].name;
    if (scoring->method != ScoringMethod::kFisher) {
      *error = option + " needs --method=fisher";
      return false;
    }
    char *end = nullptr;
    double v = g_ascii_strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) {
      *error = option + " needs a number, not '" + text + "'";
      return false;
    }
    scoring->fisher.*kParameters[i].field = v;
  }
  if (const char *why = fisher_params_check(scoring->fisher)) {
    *error = why;
    return false;
  }
  return true;
}

XFilterResultPtr ScoringChain::run(std::string_view bytes) const {
  if (scoring_.method == ScoringMethod::kDesigned)
    return run_chain_on(ChainKind::kClassify, bytes);
  XFilterManagerPtr mgr(xfilter_manager_new());
  fisher_classify_chain_add(mgr.get(), scoring_.fisher);
  return run_manager_on(mgr.get(), bytes);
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
  g_strfreev(formats);
  return status;
}

const char *scoring_method_name(ScoringMethod method) {
  return method == ScoringMethod::kFisher ? "fisher" : "designed";
}
