/*
 * Decides what becomes of one message and lays out the bytes to write for it. decide_filter checks
 * the size, the store and the learned counts before it scores anything, and puts the reason for
 * stopping early in why. For a tagged message it builds the verdict field, which filter_output
 * then combines with the same input. The other two functions stand apart, one finding an id in a
 * header and the other reading a size option.
 */
#include "brenvok-mail/filtering.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

FilterDecision decide_filter(Store *store, const std::string &data_dir,
                             double lock_wait, std::string_view input,
                             long long max_size, const ScoringChain &chain) {
  FilterDecision d;
  if (input.empty()) {
    d.why = "the message is empty";
    return d;
  }
  // A message of exactly max_size bytes is still classified.
  if (static_cast<long long>(input.size()) > max_size) {
    d.kind = FilterDecision::kUntouched;
    d.why = "a message of " + std::to_string(input.size()) +
            " bytes passes unclassified (over --max-size)";
    return d;
  }
  // The store stays open on return, whatever the outcome; closing it is left to the caller.
  if (StoreFailure opened =
          store->open(data_dir, StoreAccess::kRead, lock_wait);
      !opened.ok()) {
    d.why = opened.message;
    return d;
  }
  XFilterBayesLearnStatus counters = store->status();
  // Only a store with neither side learned stops here; with one side learned the message is still
  // scored.
  if (counters.junk_learned_num <= 0 && counters.nojunk_learned_num <= 0) {
    d.why = "the databases in " + data_dir +
            " are empty (learn some messages first, or check --data-dir)";
    return d;
  }
  if (!chain.ready(&d.why)) return d;
  FilterInput parts = split_from_line(input);
  XFilterResultPtr result = run_chain_on(chain, parts.message);
  d.verdict = verdict_of_status(xfilter_result_get_status(result.get()));
  d.prob = xfilter_result_get_probability(result.get());
  if (d.verdict == Verdict::kError) {
    d.why = "the message cannot be classified";
    return d;
  }
  d.kind = FilterDecision::kTagged;
  d.field =
      verdict_field(verdict_name(d.verdict), d.prob, message_line_end(parts));
  return d;
}

// The pieces are views that own no bytes, so input and decision must outlive them.
std::vector<std::string_view> filter_output(std::string_view input,
                                            const FilterDecision &decision) {
  if (decision.kind != FilterDecision::kTagged) return {input};
  return filtered_pieces(split_from_line(input), decision.field);
}

std::string message_id_of(std::string_view message) {
  // The header ends at the first empty line.
  size_t end = message.find("\n\n");
  size_t crlf = message.find("\r\n\r\n");
  // npos is the largest size_t, so this also holds when only the CRLF form was found. With
  // neither, the whole message counts as header.
  if (crlf != std::string_view::npos && crlf < end) end = crlf;
  std::string_view header = message.substr(0, end);
  for (size_t at = 0; at < header.size();) {
    size_t eol = header.find('\n', at);
    std::string_view line = header.substr(
        at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    // Asking for more than 11 bytes keeps the comparison inside the line. The first such field
    // settles the result, even when its value is unusable.
    if (line.size() > 11 &&
        g_ascii_strncasecmp(line.data(), "Message-ID:", 11) == 0) {
      std::string_view value = line.substr(11);
      size_t open = value.find('<'), close = value.find('>');
      if (open != std::string_view::npos && close != std::string_view::npos &&
          open < close && close - open < 256)
        return std::string(value.substr(open, close - open + 1));
      return "";
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return "";
}

// "32M" gives 33554432, and "32MB" the same; "32B" is refused. On failure *size is left untouched.
bool parse_byte_size(const char *text, long long *size) {
  char *end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text || value < 0 || errno != 0) return false;
  long long unit = 1;
  if (*end != '\0') {
    switch (g_ascii_toupper(*end)) {
      case 'K':
        unit = 1024;
        break;
      case 'M':
        unit = 1024 * 1024;
        break;
      case 'G':
        unit = 1024LL * 1024 * 1024;
        break;
      default:
        return false;
    }
    if (end[1] != '\0' && !(g_ascii_toupper(end[1]) == 'B' && end[2] == '\0'))
      return false;
  }
  // Dividing first avoids an overflowing product: 8589934591G still fits, 8589934592G does not.
  if (value > LLONG_MAX / unit) return false;
  *size = value * unit;
  return true;
}
