#include "filter/logistic-model.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kvs/journal.h"
#include "util/fd-io.h"
#include "util/testutil.h"

namespace {

// A table of a few cells in memory.
class SmallTable : public LogisticTable {
 public:
  explicit SmallTable(size_t n) : cells(n, LogisticCell{0, 0}) {}
  LogisticCell at(uint32_t b) const override { return cells[b]; }
  void set(uint32_t b, LogisticCell c) override { cells[b] = c; }
  std::vector<LogisticCell> cells;
};

TEST(LogisticUpdate, LearningMatchesHandComputedValues) {
  SmallTable t(8);
  // At a rate of 0.02, G0 1e-5. Two buckets: x = 1 / sqrt(2).
  // From zero: z = 0, p = 0.5, g = 0.5, g x = 0.35355339, G = 0.125,
  // w = 0.02 * 0.35355339 / sqrt(0.125 + 1e-5) = 0.0199992.
  EXPECT_DOUBLE_EQ(logistic_update(&t, {1, 3}, true, false, 0.02), 0.5);
  EXPECT_FLOAT_EQ(t.cells[1].w, 0.0199992f);
  EXPECT_FLOAT_EQ(t.cells[1].g, 0.125f);
  EXPECT_FLOAT_EQ(t.cells[3].w, 0.0199992f);
  EXPECT_FLOAT_EQ(t.cells[0].w, 0.0f);
  // z = x w[3] = 0.01414157 for {3, 5}: g = 0 - sigma(z) = -0.50353533;
  // (g x)^2 = 0.12677389 is added to each G.
  double g = logistic_update(&t, {3, 5}, false, false, 0.02);
  EXPECT_NEAR(g, -0.5035353336517902, 1e-12);
  EXPECT_FLOAT_EQ(t.cells[3].g, 0.2517738938331604f);
  EXPECT_FLOAT_EQ(t.cells[3].w, 0.005807613022625446f);
  EXPECT_FLOAT_EQ(t.cells[5].g, 0.1267739087343216f);
  EXPECT_FLOAT_EQ(t.cells[5].w, -0.01999921165406704f);
  EXPECT_FLOAT_EQ(t.cells[1].w, 0.0199992f);  // not in the message
  // The score of three buckets: z = (w[1] + w[3] + w[5]) / sqrt(3).
  EXPECT_NEAR(logistic_z(t, {1, 3, 5}), 0.003353020489569908, 1e-8);
  EXPECT_NEAR(logistic_sigmoid(logistic_z(t, {1, 3, 5})), 0.5008382543370359,
              1e-8);
  // A message of no bucket scores 0 and learns nothing.
  EXPECT_EQ(logistic_z(t, {}), 0);
  EXPECT_EQ(logistic_update(&t, {}, true, false, 0.02), 0);
}

TEST(LogisticUpdate, ForgettingTheLastMessageTakesItBack) {
  struct Case {
    std::vector<uint32_t> first, last;
    bool first_junk, last_junk;
  };
  const Case cases[] = {
      {{0, 1, 2}, {2, 3}, true, false},
      {{0, 1, 2}, {0, 1, 2}, true, true},
      {{4}, {0, 4, 5, 6}, false, true},
      {{1, 2}, {3}, false, false},
  };
  for (const Case &c : cases) {
    SmallTable t(8);
    for (int round = 0; round < 3; round++) {
      logistic_update(&t, c.first, c.first_junk, false);
      logistic_update(&t, c.last, !c.first_junk, false);
    }
    std::vector<LogisticCell> before = t.cells;
    double learned = logistic_update(&t, c.last, c.last_junk, false);
    double forgotten = logistic_update(&t, c.last, c.last_junk, true);
    EXPECT_NEAR(forgotten, learned, 1e-6);
    for (size_t b = 0; b < t.cells.size(); b++) {
      EXPECT_NEAR(t.cells[b].w, before[b].w, 1e-6) << "bucket " << b;
      EXPECT_NEAR(t.cells[b].g, before[b].g, 1e-6) << "bucket " << b;
    }
  }
}

TEST(LogisticUpdate, AMessageScoredNearItsLabelChangesNothing) {
  struct Case {
    float w;     // of each of the message's two buckets
    bool junk;   // the label learned
    bool moves;  // whether the cells change
  };
  const Case cases[] = {
      // z = sqrt(2) w = 6.92: p = 0.9990131, g = 0.0009869 for junk:
      // below 0.001.
      {4.8932f, true, false},
      // z = 6.8: p = 0.9988875, g = 0.0011125.
      {4.8083f, true, true},
      // The same scores learned as the other class: g near -1.
      {4.8932f, false, true},
      {-4.8932f, false, false},
      {-4.8932f, true, true},
  };
  for (const Case &c : cases) {
    SmallTable t(4);
    t.cells[1] = t.cells[2] = LogisticCell{c.w, 1.0f};
    std::vector<LogisticCell> before = t.cells;
    double g = logistic_update(&t, {1, 2}, c.junk, false);
    EXPECT_EQ(t.cells[1].w != before[1].w, c.moves) << c.w << " " << c.junk;
    EXPECT_EQ(t.cells[2].g != before[2].g, c.moves) << c.w << " " << c.junk;
    EXPECT_EQ(g != 0, c.moves);
    // Forgetting it right after takes back what was done, or nothing.
    logistic_update(&t, {1, 2}, c.junk, true);
    EXPECT_NEAR(t.cells[1].w, before[1].w, 1e-6);
    EXPECT_NEAR(t.cells[1].g, before[1].g, 1e-6);
  }
}

TEST(LogisticUpdate, ForgettingFromNothingLeavesZero) {
  SmallTable t(4);
  logistic_update(&t, {0, 1}, true, false);
  logistic_update(&t, {0, 1}, true, true);
  for (const LogisticCell &c : t.cells) {
    EXPECT_FLOAT_EQ(c.w, 0);
    EXPECT_FLOAT_EQ(c.g, 0);
  }
  // A message never learned cannot be taken back from cells at zero.
  EXPECT_EQ(logistic_update(&t, {2, 3}, false, true), 0);
}

TEST(LogisticHash, KnownValuesAndKinds) {
  // FNV-1a of the kind byte and the bytes, then fmix64.
  EXPECT_EQ(logistic_token_hash("viagra"), 0x8c3a76c811d60a83ull);
  EXPECT_EQ(logistic_token_hash(""), 0x2e2b2c19dc674c3bull);
  EXPECT_EQ(logistic_gram_hash("From"), 0xbbf8595a95c040f8ull);
  EXPECT_EQ(logistic_token_hash("From"), 0x7d0852e6bf5a135bull);
  EXPECT_EQ(logistic_gram_hash(std::string("\xff\xfe\x80\x00", 4)),
            0xb4477b82edbfa492ull);
  EXPECT_EQ(logistic_bucket(0x8c3a76c811d60a83ull), 574375u);
}

std::vector<uint32_t> grams_only(std::string_view raw) {
  return logistic_buckets_of({}, raw);
}

TEST(LogisticFeatures, TheFourGramWindow) {
  std::string exact(kLogisticHeadBytes, 'x');
  for (size_t i = 0; i < exact.size(); i++)
    exact[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  struct Case {
    std::string raw;
    std::vector<std::string> grams;  // the 4-grams it has
  };
  const Case cases[] = {
      {"", {}},
      {"abc", {}},
      {"abcd", {"abcd"}},
      {"abcde", {"abcd", "bcde"}},
      {"abab"
       "ab",
       {"abab", "baba"}},      // each once
      {"a\r\nb", {"a\r\nb"}},  // CRLF as it is stored
      {"a\nbc", {"a\nbc"}},
      {std::string("\xff\xfe\x80\x00\x01", 5),
       {std::string("\xff\xfe\x80\x00", 4),
        std::string("\xfe\x80\x00\x01", 4)}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> none;
    std::vector<uint32_t> want;
    for (const std::string &g : c.grams)
      want.push_back(logistic_bucket(logistic_gram_hash(g)));
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(grams_only(c.raw), want) << g_strescape(c.raw.c_str(), "");
  }
  // Exactly the head: every window; past it: the same windows.
  std::vector<uint32_t> head = grams_only(exact);
  std::vector<uint32_t> all;
  for (size_t i = 0; i + 4 <= exact.size(); i++)
    all.push_back(logistic_bucket(logistic_gram_hash(exact.substr(i, 4))));
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(head, all);
  EXPECT_EQ(grams_only(exact + "zzzzqqqq"), head);
  EXPECT_NE(grams_only(exact.substr(1) + "zzzz"), head);
}

TEST(LogisticFeatures, TokensAndGramsAreDifferentFeatures) {
  std::vector<uint32_t> token = logistic_buckets_of({"From"}, "");
  std::vector<uint32_t> gram = logistic_buckets_of({}, "From");
  ASSERT_EQ(token.size(), 1u);
  ASSERT_EQ(gram.size(), 1u);
  EXPECT_NE(token, gram);
  // Both together, each bucket once.
  EXPECT_EQ(logistic_buckets_of({"From", "From"}, "FromFrom").size(), 5u);
}

class LogisticFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_dir_make_tmp("logistic-XXXXXX", nullptr);
    path_ = std::string(dir_) + "/logistic.model";
  }
  void TearDown() override {
    std::string cmd = std::string("rm -rf '") + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    g_free(dir_);
  }
  void write(const std::string &bytes) {
    ASSERT_TRUE(g_file_set_contents(path_.c_str(), bytes.data(),
                                    static_cast<gssize>(bytes.size()),
                                    nullptr));
  }
  std::string refusal() {
    LogisticModel m;
    std::string error;
    if (m.open(path_, false, &error)) return "opened";
    return error;
  }
  static std::string table() {
    return std::string((size_t{1} << kLogisticTableBits) * sizeof(LogisticCell),
                       '\0');
  }
  gchar *dir_;
  std::string path_;
};

// A header as logistic_header() makes it, with one field changed and its
// hash made again, so that only that field is wrong.
std::string header_with(size_t at, uint32_t value) {
  std::string h = logistic_header(3, 4);
  for (int i = 0; i < 4; i++) h[at + i] = static_cast<char>(value >> (8 * i));
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < 40; i++) {
    hash ^= static_cast<unsigned char>(h[i]);
    hash *= 1099511628211ull;
  }
  for (int i = 0; i < 8; i++) h[40 + i] = static_cast<char>(hash >> (8 * i));
  return h;
}

TEST_F(LogisticFile, AWholeModelOpens) {
  write(logistic_header(3, 4) + table());
  LogisticModel m;
  std::string error;
  ASSERT_TRUE(m.open(path_, false, &error)) << error;
  EXPECT_EQ(m.junk_learned(), 3u);
  EXPECT_EQ(m.clean_learned(), 4u);
  EXPECT_EQ(m.at(12345).w, 0.0f);
}

TEST_F(LogisticFile, NoFileIsAModelThatLearnedNothing) {
  LogisticModel m;
  std::string error;
  ASSERT_TRUE(m.open(path_, false, &error)) << error;
  EXPECT_EQ(m.junk_learned() + m.clean_learned(), 0u);
  EXPECT_FALSE(g_file_test(path_.c_str(), G_FILE_TEST_EXISTS));
  // Writing creates it, all zero.
  ASSERT_TRUE(m.open(path_, true, &error)) << error;
  m.close();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size),
            kLogisticHeaderSize + table().size());
  EXPECT_EQ(refusal(), "opened");
}

TEST_F(LogisticFile, WrongFilesAreRefused) {
  const std::string t = table();
  struct Case {
    std::string bytes, why;
  };
  const Case cases[] = {
      {"", "not a whole model: cut short before the end of its header"},
      {logistic_header(1, 1).substr(0, 30),
       "not a whole model: cut short before the end of its header"},
      {logistic_header(1, 1) + t.substr(1000),
       "not a whole model: the file is cut short"},
      {logistic_header(1, 1) + t + "x",
       "not a model: the file is longer than its table"},
      {"junk_words_sum=3\n" + std::string(100, '\n'),
       "not a model file of brenvok's logistic scorer"},
      {header_with(8, 2) + t,
       "a model of another format than this brenvok-mail reads"},
      {header_with(12, 16) + t,
       "a model of another table size than this brenvok-mail uses"},
      {header_with(16, 7) + t,
       "a model of another feature set than this brenvok-mail makes"},
      {logistic_header(1, 1).replace(24, 1, "\x09") + t,
       "the model's header is damaged"},
  };
  for (const Case &c : cases) {
    write(c.bytes);
    EXPECT_EQ(refusal(), path_ + ": " + c.why);
  }
}

TEST_F(LogisticFile, ABatchIsJournaledAndTakenBack) {
  LogisticModel m;
  std::string error;
  ASSERT_TRUE(m.open(path_, true, &error)) << error;
  std::vector<uint32_t> a = logistic_buckets_of({"cheap", "pills"}, "Buy now");
  {
    // A first batch, committed.
    xfilter_kvs_journal_begin(dir_);
    LogisticBatch batch(&m);
    batch.apply(a, true, true);
    ASSERT_TRUE(batch.commit(&error)) << error;
    ASSERT_EQ(xfilter_kvs_journal_commit(), 0);
  }
  EXPECT_EQ(m.junk_learned(), 1u);
  const std::string first_bytes = read_file(path_);
  float after_first = m.at(a[0]).w;
  EXPECT_GT(after_first, 0.0f);
  {
    // A second one left journaled, as a killed learner leaves it.
    xfilter_kvs_journal_begin(dir_);
    LogisticBatch batch(&m);
    batch.apply(a, true, true);
    batch.apply(logistic_buckets_of({"hello"}, "Dear Bob"), false, true);
    ASSERT_TRUE(batch.commit(&error)) << error;
    xfilter_kvs_journal_abandon();
  }
  EXPECT_EQ(m.junk_learned(), 2u);
  EXPECT_NE(m.at(a[0]).w, after_first);
  m.close();
  ASSERT_EQ(xfilter_kvs_journal_recover(dir_, nullptr, nullptr, 0, 1, &error),
            XFILTER_KVS_RECOVERY_DONE)
      << error;
  // The file is as the first batch left it, every byte of it.
  EXPECT_TRUE(read_file(path_) == first_bytes);
  ASSERT_TRUE(m.open(path_, false, &error)) << error;
  EXPECT_EQ(m.junk_learned(), 1u);
  EXPECT_EQ(m.clean_learned(), 0u);
  EXPECT_EQ(m.at(a[0]).w, after_first);
  for (uint32_t b : logistic_buckets_of({"hello"}, "Dear Bob")) {
    if (std::find(a.begin(), a.end(), b) != a.end()) continue;
    EXPECT_EQ(m.at(b).w, 0.0f);
    EXPECT_EQ(m.at(b).g, 0.0f);
  }
}

}  // namespace

namespace {

// A model in memory's bytes: header, then table.
std::string memory_bytes(const LogisticModel &m) {
  return m.header_bytes() +
         std::string(reinterpret_cast<const char *>(m.cells()),
                     logistic_model_size() - kLogisticHeaderSize);
}

// A batch's changes as cell writes, laid over the model's bytes, give the
// bytes its page writes give: each changed cell alone, in bucket order,
// and the header with the counts last.
TEST(LogisticBatchCells, CellWritesGiveWhatTheBatchWrites) {
  const std::vector<uint32_t> spam =
      logistic_buckets_of({"cheap", "pills", "now"}, "Buy now cheap");
  const std::vector<uint32_t> ham =
      logistic_buckets_of({"meeting", "now"}, "Dear Bob, the meeting");
  LogisticModel by_pages, by_cells;
  std::string error;
  for (LogisticModel *m : {&by_pages, &by_cells}) {
    ASSERT_TRUE(m->open_bytes("", "model", &error)) << error;
    LogisticBatch first(m);
    first.apply(spam, true, true);
    ASSERT_TRUE(first.write(&error)) << error;
    (void)m->take_writes();
  }
  LogisticBatch pages(&by_pages), cells(&by_cells);
  EXPECT_TRUE(cells.cell_writes().empty());
  for (LogisticBatch *b : {&pages, &cells}) {
    b->apply(ham, false, true);
    b->apply(spam, true, false);
  }
  std::vector<std::pair<uint64_t, std::string> > writes = cells.cell_writes();
  std::vector<uint32_t> changed = spam;
  changed.insert(changed.end(), ham.begin(), ham.end());
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  ASSERT_EQ(writes.size(), changed.size() + 1);
  for (size_t i = 0; i < changed.size(); i++) {
    EXPECT_EQ(writes[i].first, kLogisticHeaderSize + 8 * uint64_t{changed[i]});
    EXPECT_EQ(writes[i].second.size(), 8u);
  }
  EXPECT_EQ(writes.back().first, 0u);
  EXPECT_EQ(writes.back().second, logistic_header(0, 1));
  ASSERT_TRUE(pages.write(&error)) << error;
  EXPECT_GT(by_pages.take_writes().size(), 1u);
  for (const auto &[offset, bytes] : writes)
    ASSERT_TRUE(by_cells.write(offset, bytes, &error)) << error;
  EXPECT_TRUE(memory_bytes(by_cells) == memory_bytes(by_pages));
  EXPECT_EQ(by_pages.clean_learned(), 1u);
  EXPECT_EQ(by_pages.junk_learned(), 0u);
}

// A model of which only the cells of some buckets are known, as a batch on
// a server reads it, learns as the whole model does: the same cell writes
// for messages whose buckets it holds. A bucket it was not given is zero.
TEST(LogisticBatchCells, AModelOfSomeCellsLearnsAsTheWholeOne) {
  const std::vector<uint32_t> spam =
      logistic_buckets_of({"cheap", "pills", "now"}, "Buy now cheap");
  const std::vector<uint32_t> ham =
      logistic_buckets_of({"meeting", "now"}, "Dear Bob, the meeting");
  std::string error;
  LogisticModel whole;
  ASSERT_TRUE(whole.open_bytes("", "model", &error)) << error;
  {
    LogisticBatch first(&whole);
    first.apply(spam, true, true);
    first.apply(ham, false, true);
    ASSERT_TRUE(first.write(&error)) << error;
  }
  std::vector<uint32_t> known = spam;
  known.insert(known.end(), ham.begin(), ham.end());
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  std::string cells;
  for (uint32_t b : known) {
    LogisticCell c = whole.at(b);
    cells.append(reinterpret_cast<const char *>(&c), sizeof(c));
  }
  LogisticModel some;
  ASSERT_TRUE(
      some.open_cells(whole.header_bytes(), known, cells, "some", &error))
      << error;
  EXPECT_EQ(some.junk_learned(), 1u);
  EXPECT_EQ(some.clean_learned(), 1u);
  for (uint32_t b : known) {
    EXPECT_EQ(some.at(b).w, whole.at(b).w);
    EXPECT_EQ(some.at(b).g, whole.at(b).g);
  }
  uint32_t other = 0;
  while (std::binary_search(known.begin(), known.end(), other)) other++;
  EXPECT_EQ(some.at(other).w, 0.0f);
  LogisticBatch a(&whole), b(&some);
  for (LogisticBatch *batch : {&a, &b}) {
    batch->apply(ham, true, true);
    batch->apply(spam, true, false);
  }
  EXPECT_EQ(a.cell_writes(), b.cell_writes());
  EXPECT_FALSE(a.cell_writes().empty());

  // Refused: a header that is not a model's, cells of other buckets.
  struct Case {
    std::string header;
    std::vector<uint32_t> buckets;
    std::string cells, why;
  };
  const Case cases[] = {
      {"not a model", known, cells,
       "some: not a whole model: cut short before the end of its header"},
      {std::string(64, 'x'), known, cells,
       "some: not a model file of brenvok's logistic scorer"},
      {whole.header_bytes(), known, cells.substr(8),
       "some: not the cells of the buckets asked for"},
      {whole.header_bytes(),
       {5, 3},
       std::string(16, '\0'),
       "some: not the cells of the buckets asked for"},
  };
  for (const Case &c : cases) {
    LogisticModel m;
    EXPECT_FALSE(m.open_cells(c.header, c.buckets, c.cells, "some", &error));
    EXPECT_EQ(error, c.why);
  }
}

}  // namespace
