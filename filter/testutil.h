// Fixtures for the filter library's tests.
#ifndef BRENVOK_FILTER_TESTUTIL_H_
#define BRENVOK_FILTER_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "filter/filter.h"
#include "kvs/kvs-qdbm.h"
#include "util/testutil.h"

// Real token databases in a fresh directory, open for the test's length,
// with all counters at zero.
class BayesDbFixture : public testing::Test {
 protected:
  void SetUp() override {
    xfilter_kvs_qdbm_register();
    xfilter_bayes_db_reset();
    ASSERT_EQ(xfilter_bayes_db_init(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    xfilter_bayes_db_done();
    xfilter_bayes_db_reset();
    xfilter_set_debug_mode(0);
  }

  XFilterKVS *junk() { return bayes_state().junk_kvs; }
  XFilterKVS *clean() { return bayes_state().clean_kvs; }
  std::string file(const char *name) const { return dir_.file(name); }

  // Token text as the word-separation filter gives it, with a subject.
  static XMessageDataPtr tokens(const char *content,
                                const char *subject = nullptr,
                                const char *type = "text/plain") {
    XMessageDataPtr m(xfilter_message_data_new(content, type));
    if (subject != nullptr)
      xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, subject, 0);
    return m;
  }

  // A million space-separated tokens, t0 to t19999 over and over.
  static std::string million_tokens() {
    std::string text;
    for (int i = 0; i < 1000000; i++) {
      text += "t";
      text += std::to_string(i % 20000);
      text += ' ';
    }
    return text;
  }

  ScopedTempDir dir_;
};

#endif  // BRENVOK_FILTER_TESTUTIL_H_
