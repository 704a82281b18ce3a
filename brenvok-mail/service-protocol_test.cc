/*
 * Checks the protocol without a socket: messages are encoded, parsed back and compared, broken
 * heads must give kBad with a fitting reason, and user names and directory templates are tried on
 * fixed lists. Each refused request is paired with a fragment of its reason, so a case that fails
 * for another cause does not pass.
 */
#include "brenvok-mail/service-protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ServiceProtocolTest, ARequestAndAnAnswerReadBackAsTheyWereWritten) {
  // The 26 bytes take in the NUL in the middle and the literal's own closing one, so a body cut at
  // a NUL anywhere would show.
  ServiceRequest request{"FILTER",
                         "alice",
                         {"--method=fisher", "--robs=0.1"},
                         std::string("From x\r\n\r\nbody\0with a NUL", 26)};
  std::string bytes = encode_request(request);
  ServiceRequest read;
  std::string why;
  // Every prefix is not whole yet; the whole is the request.
  for (size_t n = 0; n < bytes.size(); n++)
    ASSERT_EQ(parse_request(std::string_view(bytes).substr(0, n), 1 << 20,
                            &read, &why),
              ServiceParse::kMore)
        << n;
  ASSERT_EQ(parse_request(bytes, 1 << 20, &read, &why), ServiceParse::kDone)
      << why;
  EXPECT_EQ(read.command, "FILTER");
  EXPECT_EQ(read.user, "alice");
  EXPECT_EQ(read.options, request.options);
  EXPECT_EQ(read.body, request.body);
  EXPECT_FALSE(read.builtin_defaults);
  // A request that asks for the built-in defaults says so in a line of its
  // own, which reads back.
  request.builtin_defaults = true;
  bytes = encode_request(request);
  // Pins the order as well: Defaults stands directly before Length, which ends the head.
  EXPECT_NE(bytes.find("\r\nDefaults: builtin\r\nLength: 26\r\n\r\n"),
            std::string::npos)
      << bytes;
  ASSERT_EQ(parse_request(bytes, 1 << 20, &read, &why), ServiceParse::kDone)
      << why;
  EXPECT_TRUE(read.builtin_defaults);
  // read still held two options from the parse before; equality shows that parsing starts from an
  // empty request and does not append.
  EXPECT_EQ(read.options, request.options);

  // status keeps its default, so the first line written is "BRENVOK/1 0 OK".
  ServiceAnswer answer;
  answer.words = "OK";
  answer.verdict = "junk";
  answer.prob = "0.99871234567890123";
  answer.outcome = "flipped";
  answer.previous = "c20270102";
  answer.body = "X-Brenvok: j";
  ServiceAnswer back;
  ASSERT_EQ(parse_answer(encode_answer(answer), 1 << 20, &back, &why),
            ServiceParse::kDone);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.verdict, "junk");
  EXPECT_EQ(back.prob, answer.prob);
  EXPECT_EQ(back.body, answer.body);
  EXPECT_EQ(back.outcome, "flipped");
  EXPECT_EQ(back.previous, "c20270102");
  // Lone line feeds do too.
  ASSERT_EQ(parse_answer("BRENVOK/1 75 busy\nLength: 2\n\nab", 10, &back, &why),
            ServiceParse::kDone);
  EXPECT_EQ(back.status, 75);
  EXPECT_EQ(back.words, "busy");
  EXPECT_EQ(back.body, "ab");
}

TEST(ServiceProtocolTest, WhatIsNoRequestIsToldAsSuch) {
  // The limit passed below is 10, so "Length: 11" is one too many and is refused although no body
  // follows. The last case has 20000 bytes without a line end, past the 16384 a head may take.
  const struct {
    std::string bytes;
    const char *why;
  } cases[] = {
      {"HELLO\r\n\r\n", "not a request"},
      {"BRENVOK/1 FILTER\r\nLength: x\r\n\r\n", "Length"},
      {"BRENVOK/1 FILTER\r\nLength: -1\r\n\r\n", "Length"},
      {"BRENVOK/1 FILTER\r\nLength: 11\r\n\r\n", "size limit"},
      {"BRENVOK/1 FILTER\r\nno colon here\r\n\r\n", "Name: value"},
      {"BRENVOK/1 FILTER\r\nSecret: 1\r\n\r\n", "unknown head line"},
      {"BRENVOK/1 FILTER\r\nDefaults: service\r\n\r\n", "Defaults takes"},
      {"BRENVOK/1 FILTER\r\n" + std::string(20000, 'x'), "too long"},
  };
  for (const auto &c : cases) {
    // Cut to 40 characters so that the long case does not flood a failure message.
    SCOPED_TRACE(c.bytes.substr(0, 40));
    ServiceRequest read;
    std::string why;
    EXPECT_EQ(parse_request(c.bytes, 10, &read, &why), ServiceParse::kBad);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  ServiceAnswer back;
  std::string why;
  // The head itself is well formed; only the missing protocol prefix makes it bad.
  EXPECT_EQ(parse_answer("HTTP/1.0 200 OK\r\n\r\n", 10, &back, &why),
            ServiceParse::kBad);
}

TEST(ServiceProtocolTest, UserNamesAreThoseAMailSystemPasses) {
  for (const char *ok : {"alice", "bob.smith", "u_1", "a-b", "x@example.org"}) {
    std::string why;
    EXPECT_TRUE(service_user_name_valid(ok, &why)) << ok << ": " << why;
  }
  // The string with a NUL needs its length given: built from the literal alone it would be "a", a
  // valid name. The 65 characters are one over the limit.
  const std::string bad[] = {"",      ".hidden", "-x",  "a/b",
                             "..",    "a..b",    "a b", std::string(65, 'u'),
                             "a\\b",  "%u",      "é",   std::string("a\0b", 3),
                             "tab\tx"};
  for (const std::string &name : bad) {
    std::string why;
    EXPECT_FALSE(service_user_name_valid(name, &why)) << name;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(service_user_data_dir("/var/lib/brenvok/users/%u", "alice"),
            "/var/lib/brenvok/users/alice");
  // More than one "%u" is replaced, not just the first.
  EXPECT_EQ(service_user_data_dir("/srv/%u/mail/%u", "bo"), "/srv/bo/mail/bo");
}

}  // namespace
