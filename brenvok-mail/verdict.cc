/*
 * Runs a filter chain over a message held in memory and turns the outcome into values a command
 * can print or return. Both run_chain_on overloads end in run_manager_on, which makes the message
 * data and runs the filters. verdict_of_status maps a result's status to the Verdict that
 * verdict_name and verdict_exit_status take.
 */
#include "brenvok-mail/verdict.h"

#include <glib.h>
#include <sysexits.h>

#include "filter/filter-manager.h"
#include "filter/message-data.h"

XFilterResultPtr run_chain_on(ChainKind kind, std::string_view bytes) {
  return run_chain_on(xfilter_chain_table(kind), bytes);
}

XFilterResultPtr run_chain_on(const XFilterConstructor *table,
                              std::string_view bytes) {
  XFilterManagerPtr mgr(xfilter_manager_new());
  xfilter_manager_add_filters(mgr.get(), table);
  // The manager is freed on return, so the result handed back outlives it.
  return run_manager_on(mgr.get(), bytes);
}

XFilterResultPtr run_manager_on(XFilterManager *mgr, std::string_view bytes) {
  // The chain's records go with its result, before bytes can: no copy.
  XMessageDataPtr msgdata(xfilter_message_data_new_over_bytes(
      bytes.data(), bytes.size(), "message/rfc822"));
  return XFilterResultPtr(xfilter_manager_run(mgr, msgdata.get()));
}

Verdict verdict_of_status(int status) {
  switch (status) {
    case XF_JUNK:
      return Verdict::kJunk;
    case XF_UNCERTAIN:
      return Verdict::kUncertain;
    case XF_TYPE_ERROR:
    case XF_ERROR:
      return Verdict::kError;
    // A status added later counts as clean until it gets its own case.
    default:
      return Verdict::kClean;
  }
}

const char *verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kJunk:
      return "junk";
    case Verdict::kClean:
      return "clean";
    case Verdict::kUncertain:
      return "uncertain";
    case Verdict::kError:
      break;
  }
  // A value outside the enum ends here too, so the name is never null.
  return "error";
}

int verdict_exit_status(Verdict verdict) {
  switch (verdict) {
    case Verdict::kJunk:
      return 0;
    case Verdict::kClean:
      return 1;
    case Verdict::kUncertain:
      return 2;
    case Verdict::kError:
      break;
  }
  return EX_DATAERR;
}

std::string format_prob(double prob) {
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(buf, sizeof(buf), "%.6f", prob);
}

std::string format_prob_full(double prob) {
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Seventeen significant digits read back as the same double: 0.1 is written as
  // 0.10000000000000001.
  return g_ascii_formatd(buf, sizeof(buf), "%.17g", prob);
}
