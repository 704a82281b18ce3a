// The logistic scorer, a third way to classify beside "bayes-test" and
// "fisher-test": online logistic regression on hashed binary features,
// learned with a per-feature learning rate (AdaGrad) alongside the token
// counts, and kept in the data directory's file logistic.model.
//
// Features. A message's features are the distinct tokens the classifying
// chain makes of it (the tokens the other scorers look up) and the
// overlapping byte 4-grams of the first kLogisticHeadBytes bytes of the
// message as stored (header included, nothing decoded). Each is hashed to
// one of 2^kLogisticTableBits buckets, and each bucket counts once per
// message however many features fall in it (the features are binary).
//
// The hash is part of the file format (feature set 1): the 64-bit FNV-1a
// hash (offset basis 14695981039346656037, prime 1099511628211) of a kind
// byte followed by the feature's bytes, the kind byte 'T' (0x54) for a
// token and 'G' (0x47) for a 4-gram, so that a token and a 4-gram of the
// same bytes are never one feature; then MurmurHash3's 64-bit finalizer
// (fmix64), whose top kLogisticTableBits bits are the bucket.
//
// The model. A message of n buckets has the value x = 1 / sqrt(n) in each
// (its features are a vector of length 1, however long the message), z =
// x times the sum of w[b] over its buckets (no bias), and the probability
// of junk p = 1 / (1 + e^-z). Learning a message of label y (1 junk, 0
// clean): g = y - p, and for each of its buckets G[b] += (g x)^2, then
// w[b] += eta g x / sqrt(G[b] + G0), with eta = kLogisticRate and G0 =
// kLogisticStartingSum (G is kept without G0, so that a table of zeros is
// a model that learned nothing); a message with |g| < kLogisticSkipBelow
// changes nothing. Every weight and sum starts at 0.
//
// Forgetting a message takes its learning back as far as the weights
// now allow: it finds the g that learning the message would have used,
// the g with g = y - sigma(z_now - eta g x^2 S) where S is the sum of
// 1 / sqrt(G[b] + G0) over its buckets (by bisection, bounded so that no
// G[b] goes below 0), and, unless |g| < kLogisticSkipBelow, subtracts:
// w[b] -= eta g x / sqrt(G[b] + G0), then G[b] -= (g x)^2. For the message
// learned last that is the exact inverse, within rounding; for one learned
// earlier the weights have moved since, and it is an approximation.
//
// The file logistic.model: a header of kLogisticHeaderSize bytes, then the
// table, bucket after bucket, each the float weight w then the float sum G
// (IEEE 754 single precision, little-endian). The header, little-endian:
//   0  8 bytes  magic "BVKLOGIT"
//   8  u32      format, 1
//   12 u32      table bits, kLogisticTableBits
//   16 u32      feature set, 1 (as above)
//   20 u32      bytes per bucket, 8
//   24 u64      junk messages learned (less those forgotten)
//   32 u64      clean messages learned (less those forgotten)
//   40 u64      FNV-1a hash of bytes 0 to 39
//   48 16 bytes zero
// A file of another size, magic, format, table or feature set, or whose
// header hash does not match, is refused, never read as weights.
//
// A store on a Redis server keeps the model as a string of the same bytes
// (kvs/kvs-redis.h): a message is scored with its cells read in one
// request, and a learning batch reads the cells its messages fall in (with
// the header, in one request, open_cells()), makes its changes in memory
// and has the changed cells (cell_writes()) written by the same
// server-side step as the counts. train keeps the model in memory while it
// holds the store and sends each message's changed cells (cell_writes()) with
// that message's step; dump reads the key as it reads the file, and load puts a
// dump's model in place in the step that replaces the counts.
//
// A learning batch changes the table in place, inside the data
// directory's undo journal (kvs/journal.h): the old bytes of every bucket
// it changes, and of the header, are journaled and forced to disk before
// the file is written, and the file is synced before the batch commits,
// so that a killed learner leaves the model and the counts of the same
// batch.
#ifndef BRENVOK_FILTER_LOGISTIC_MODEL_H_
#define BRENVOK_FILTER_LOGISTIC_MODEL_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "filter/message-data.h"

inline constexpr int kLogisticTableBits = 20;
inline constexpr size_t kLogisticHeadBytes = 3000;
// The rate and the starting sum of squared gradients (G0), chosen together
// on the earlier half of a date-ordered corpus (rates 0.1 to 8 and G0 from
// 0 to 1 tried with the features normalised).
inline constexpr double kLogisticRate = 0.4;
inline constexpr double kLogisticStartingSum = 1e-5;
inline constexpr size_t kLogisticHeaderSize = 64;
inline constexpr uint32_t kLogisticFormat = 1;
inline constexpr uint32_t kLogisticFeatureSet = 1;
// A message whose g is smaller than this (in absolute value) changes no
// cell: the model already scores it within 0.001 of its label. Such a
// message would move its weights by little and costs a write of every page
// its buckets fall in; chosen with the rate (0.001 to 0.05 tried).
inline constexpr double kLogisticSkipBelow = 0.001;

// The cut-offs on the probability; --junk-cutoff and --clean-cutoff with
// --method=logistic set them.
struct LogisticParams {
  // Chosen on the earlier half of a date-ordered corpus: no more false
  // positives and no more false negatives there than bogofilter's own
  // verdicts, with the fewest messages left uncertain.
  double junk_cutoff = 0.826;   // junk at or above it
  double clean_cutoff = 0.278;  // clean at or below it
};

// NULL when the cut-offs can be used, else why not (naming the options).
const char *logistic_params_check(const LogisticParams &params);

// The feature hashes (see above) and the bucket of a hash; the hash of a
// feature of any kind byte, for trying other kinds of features.
uint64_t logistic_feature_hash(char kind, std::string_view bytes);
uint64_t logistic_token_hash(std::string_view token);
uint64_t logistic_gram_hash(std::string_view four_bytes);
inline uint32_t logistic_bucket(uint64_t hash, int bits = kLogisticTableBits) {
  return static_cast<uint32_t>(hash >> (64 - bits));
}

// One feature of a message, for explaining it.
struct LogisticFeature {
  std::string text;  // the token, or the 4-gram's bytes
  bool gram;         // a 4-gram
  uint32_t bucket;
};

// The message's distinct buckets, in increasing order: its tokens (the
// space-separated token text the word-separation filter gives) and the
// 4-grams of the first kLogisticHeadBytes of raw.
std::vector<uint32_t> logistic_buckets(XMessageData *tokens,
                                       std::string_view raw);
// The same from the token list, for tests and for the table of inputs.
std::vector<uint32_t> logistic_buckets_of(
    const std::vector<std::string> &tokens, std::string_view raw,
    int bits = kLogisticTableBits);
// Every distinct feature (tokens, then 4-grams, each in byte order).
std::vector<LogisticFeature> logistic_features(XMessageData *tokens,
                                               std::string_view raw);

// One bucket of the table.
struct LogisticCell {
  float w;
  float g;  // the sum of the squared gradients, G
};
static_assert(sizeof(LogisticCell) == 8);

// Something that holds cells: at(b) reads, set(b, cell) writes.
class LogisticTable {
 public:
  virtual ~LogisticTable() = default;
  virtual LogisticCell at(uint32_t bucket) const = 0;
  virtual void set(uint32_t bucket, LogisticCell cell) = 0;
};

// The value x = 1 / sqrt(n) of each of a message's n buckets (0 for none):
// the message's features are a vector of length 1.
double logistic_feature_value(size_t buckets);
// z = x times the sum of the buckets' weights.
double logistic_z(const LogisticTable &table,
                  const std::vector<uint32_t> &buckets);
inline double logistic_sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }
// Learns (forget false) or forgets the message of buckets with label junk;
// returns the g it applied.
double logistic_update(LogisticTable *table,
                       const std::vector<uint32_t> &buckets, bool junk,
                       bool forget, double rate = kLogisticRate);

// The model file: the header's counts and the mapped table.
class LogisticModel {
 public:
  LogisticModel() = default;
  ~LogisticModel();
  LogisticModel(const LogisticModel &) = delete;
  LogisticModel &operator=(const LogisticModel &) = delete;

  // Opens the file at path, for reading or for writing; a file that is not
  // there is a model that has learned nothing (writing with create makes
  // it first, all zero, in one rename; without, nothing is open to write).
  // False with *error ("PATH: why") for a file that cannot be read or is not a
  // whole model of this format.
  bool open(const std::string &path, bool writable, std::string *error,
            bool create = true);
  // Opens a model held in memory, of these bytes (empty: a model that
  // learned nothing, all zero), named path in errors. It is writable:
  // write() changes the bytes and keeps each write for take_writes().
  // False with *error for bytes that are not a whole model.
  bool open_bytes(std::string bytes, const std::string &path,
                  std::string *error);
  // Opens a model in memory of which only some cells are known: header,
  // the first kLogisticHeaderSize bytes of a model of logistic_model_size()
  // bytes, and the cells of buckets (in increasing order), one after
  // another in cells. A bucket it was not given reads as zero: for a batch
  // that reads and changes only the buckets of its own messages, as one on
  // a server does (cell_writes(), not write()). False with *error for a
  // header that is not a model's.
  bool open_cells(std::string_view header, std::vector<uint32_t> buckets,
                  std::string_view cells, const std::string &path,
                  std::string *error);
  // The writes made to a model in memory since it was opened (or since
  // the last take), in order, each an offset and its bytes.
  std::vector<std::pair<uint64_t, std::string> > take_writes();
  void close();
  bool is_open() const { return open_; }
  const std::string &path() const { return path_; }

  uint64_t junk_learned() const { return junk_; }
  uint64_t clean_learned() const { return clean_; }
  // A cell of the table (all zero while there is no file).
  LogisticCell at(uint32_t bucket) const;
  // The header as it is on disk, and the mapped table (NULL without a
  // file), for the batch and for dumping.
  std::string header_bytes() const;
  const LogisticCell *cells() const { return cells_; }
  // Writes bytes at offset of a model open for writing, the header with
  // these counts, and forces what was written to disk. False with *error.
  bool write(uint64_t offset, std::string_view bytes, std::string *error);
  bool set_counts(uint64_t junk, uint64_t clean, std::string *error);
  bool sync(std::string *error);

 private:
  bool open_ = false;
  bool writable_ = false;
  std::string path_;
  int fd_ = -1;
  void *map_ = nullptr;
  size_t map_size_ = 0;
  LogisticCell *cells_ = nullptr;
  uint64_t junk_ = 0, clean_ = 0;
  bool memory_ = false;  // open_bytes() or open_cells()
  std::string bytes_;    // its bytes
  // open_cells(): the buckets known, in increasing order, and their cells.
  std::vector<uint32_t> known_;
  std::vector<LogisticCell> known_cells_;
  std::vector<std::pair<uint64_t, std::string> > writes_;
};

// The size of a whole model: header and table.
uint64_t logistic_model_size();

// The header of a model with these counts.
std::string logistic_header(uint64_t junk, uint64_t clean,
                            int bits = kLogisticTableBits);
// Checks a header read from a file of file_size bytes: NULL, or why not.
const char *logistic_header_check(std::string_view header, uint64_t file_size,
                                  uint64_t *junk, uint64_t *clean);
// Writes a whole model (header, then table bytes) as the file path, through
// a temporary file renamed over it. False with *error.
bool logistic_write_file(const std::string &path, const std::string &header,
                         std::string_view table, std::string *error);

// The changes of a learning batch to an open, writable model: kept apart
// until commit() journals the old bytes and writes them.
class LogisticBatch : public LogisticTable {
 public:
  explicit LogisticBatch(LogisticModel *model);
  LogisticCell at(uint32_t bucket) const override;
  void set(uint32_t bucket, LogisticCell cell) override;
  // Learns or forgets a message.
  void apply(const std::vector<uint32_t> &buckets, bool junk, bool learn);
  bool empty() const { return touched_.empty() && !counted_; }
  // The messages learned, as the batch leaves the header's counts.
  uint64_t junk_learned() const { return junk_; }
  uint64_t clean_learned() const { return clean_; }
  // Journals the old bytes of what changed (the cells in one
  // xfilter_kvs_journal_note_cells() entry, the header with
  // xfilter_kvs_journal_note_bytes(), under the file's base name), forces
  // the journal to disk, writes the changes (one write for each page of
  // the file that holds a changed cell) and the counts to the file and
  // syncs it. False with *error when the journal or the file cannot be
  // written; the caller must then leave the transaction to be taken back.
  bool commit(std::string *error);
  // The two halves of commit(): journal() notes and flushes the old bytes
  // of what changed, write() writes the changes (all of them in ranges
  // journaled before, by this batch or an earlier one of the transaction
  // that changed at least as much).
  bool journal(std::string *error);
  bool write(std::string *error);
  // The changes as writes of the model's bytes, each changed cell alone
  // (its 8 bytes at kLogisticHeaderSize + 8 * bucket, by increasing
  // bucket), then the header with the batch's counts: what a change of a
  // few messages sends to a model on a server, where write() would send
  // every page it touches. The batch is left as it is.
  std::vector<std::pair<uint64_t, std::string> > cell_writes() const;
  // Drops what was gathered.
  void clear();

 private:
  static constexpr uint32_t kFree = 0xffffffffu;  // no bucket is that
  // A changed cell, in an open-addressed table of them.
  struct Slot {
    uint32_t bucket;
    LogisticCell cell;
  };
  // The slot of bucket, or the free slot where it would go (NULL while
  // nothing changed).
  Slot *find(uint32_t bucket) const;
  LogisticCell at_changed(uint32_t bucket) const;
  LogisticModel *model_;
  std::vector<Slot> slots_;        // the changed cells, at most half full
  std::vector<uint32_t> touched_;  // their buckets
  uint64_t junk_, clean_;
  bool counted_ = false;
};

// The model of the store open for reading or writing in this process:
// attach names its data directory, the model is opened when first asked
// for, and detach closes it.
// With server (its words for reports, such as "redis unix:/s namespace
// NS"), the store is on a Redis server and so is its model.
void logistic_model_attach(const std::string &data_dir,
                           const std::string &server = {});
void logistic_model_detach();
// The attached directory's model, opened for reading; NULL with *error
// when it cannot be read (or nothing is attached). On a server only its
// header is read: the counts, and no cells.
const LogisticModel *logistic_model_reading(std::string *error);

// The path of the model in data_dir.
std::string logistic_model_path(const std::string &data_dir);

// A score with its parts, for explain.
struct LogisticScore {
  double z = 0;
  double probability = 0.5;
  int verdict = XF_UNCERTAIN;
  std::vector<LogisticFeature> features;  // largest |w| first, when asked
  std::vector<float> weights;             // of each feature
};
// Scores the message with the attached model: XF_JUNK, XF_CLEAN or
// XF_UNCERTAIN; XF_TYPE_ERROR for token data that is not text/*; XF_ERROR
// when the model cannot be read. A model that learned no junk or no clean
// message gives 0.5, uncertain.
int logistic_score_message(XMessageData *tokens, std::string_view raw,
                           const LogisticParams &params, bool keep_features,
                           LogisticScore *score);

// A test filter named "logistic-test" for the end of the classifying
// chain, scoring with params and the 4-grams of raw (the message the chain
// is run over; the filter keeps a copy of its first kLogisticHeadBytes).
XFilter *logistic_test_filter_new(const LogisticParams &params,
                                  std::string_view raw);

#endif  // BRENVOK_FILTER_LOGISTIC_MODEL_H_
