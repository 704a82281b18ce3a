#include "brenvok-mail/ledger.h"

#include <glib.h>

#include <cstring>
#include <memory>

#include "filter/bayes-learn-filter.h"
#include "filter/message-data.h"

namespace {

// Hashes one string with a presence byte before it and its NUL after it,
// so that a missing attribute differs from an empty one and no two
// different sets of strings hash as one text.
void hash_part(GChecksum *sum, const char *text) {
  const guchar present = text != nullptr ? 1 : 0;
  g_checksum_update(sum, &present, 1);
  if (text != nullptr)
    g_checksum_update(sum, reinterpret_cast<const guchar *>(text),
                      strlen(text) + 1);
}

// Runs one step of brenvok's learning filters; true when it stored its counts.
bool learn_step(XMessageData *tokens, bool junk, bool learn) {
  XFilterResultPtr result(xfilter_result_new());
  int status = xfilter_bayes_learn(nullptr, tokens, result.get(), junk, learn);
  return status == XF_NO_VERDICT;
}

}  // namespace

std::string ledger_digest(XMessageData *tokens) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(
      g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
  for (int i : {XMD_FROM, XMD_TO, XMD_CC, XMD_SUBJECT})
    hash_part(sum.get(), xfilter_message_data_get_attribute(tokens, i));
  hash_part(sum.get(), xfilter_message_data_get_content(tokens));
  return g_checksum_get_string(sum.get());
}

std::string ledger_encode(const LedgerEntry &entry) {
  return std::string(1, entry.junk ? 'j' : 'c') + entry.date;
}

bool ledger_decode(std::string_view value, LedgerEntry *entry) {
  if (value.size() != 9 || (value[0] != 'j' && value[0] != 'c')) return false;
  for (char c : value.substr(1))
    if (!g_ascii_isdigit(c)) return false;
  entry->junk = value[0] == 'j';
  entry->date = std::string(value.substr(1));
  return true;
}

std::string ledger_today() {
  GDateTime *now = g_date_time_new_now_local();
  char *text = g_date_time_format(now, "%Y%m%d");
  std::string out = text;
  g_free(text);
  g_date_time_unref(now);
  return out;
}

LedgerOutcome ledger_learn(DepotFile *ledger, XMessageData *tokens,
                           const LedgerRequest &request) {
  LedgerOutcome out;
  std::string key = ledger_digest(tokens);
  // Ledger values are 9 bytes; reading one more tells a longer one apart.
  char value[10];
  int size = dpgetwb(ledger->get(), key.data(), static_cast<int>(key.size()), 0,
                     sizeof(value), value);
  // An entry that cannot be read is treated as no entry at all.
  out.had_entry =
      size >= 0 && ledger_decode(std::string_view(value, size), &out.previous);

  if (request.kind != LedgerRequest::kLearn) {
    bool junk = request.kind == LedgerRequest::kForget ? out.previous.junk
                                                       : request.junk;
    bool listed = out.had_entry && out.previous.junk == junk;
    if (!listed &&
        !(request.force && request.kind == LedgerRequest::kUnlearn)) {
      out.action = LedgerAction::kNotLearned;
      return out;
    }
    if (!learn_step(tokens, junk, false)) return out;
    if (listed && !ledger->remove(key)) return out;
    out.action = LedgerAction::kUnlearned;
    return out;
  }

  bool same = out.had_entry && out.previous.junk == request.junk;
  bool other = out.had_entry && out.previous.junk != request.junk;
  if (!request.force && !request.repeat && same) {
    out.action = LedgerAction::kSkipped;
    return out;
  }
  if (!request.force && other) {
    if (!learn_step(tokens, out.previous.junk, false)) return out;
    if (!learn_step(tokens, request.junk, true)) {
      // Put it back where it was rather than leave it in neither class.
      learn_step(tokens, out.previous.junk, true);
      return out;
    }
  } else if (!learn_step(tokens, request.junk, true)) {
    return out;
  }
  if (!ledger->put(key, ledger_encode({request.junk, request.today})))
    return out;
  out.action = (!request.force && other) ? LedgerAction::kFlipped
                                         : LedgerAction::kLearned;
  return out;
}
