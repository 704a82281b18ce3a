/*
 * Hashes a message into distinct buckets, sums their weights into a probability of junk, and
 * learns or takes back messages by changing those buckets' cells. The arithmetic works on a
 * LogisticTable, so the same code runs over a learning batch, a mapped file or a few cells fetched
 * from a server. Learning goes through LogisticBatch, which gathers changed cells in memory;
 * commit() journals the old bytes, then writes pages, then counts, then syncs, in that order.
 * Scoring uses one process-wide attachment: logistic_model_attach() must come first, and a local
 * model is then opened at first use and kept until the next attach or detach.
 */
#include "filter/logistic-model.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filter/bayes-tokens.h"
#include "kvs/data-dir.h"
#include "kvs/journal.h"
#include "kvs/kvs-redis.h"
#include "kvs/kvs.h"
#include "util/fd-io.h"
#include "util/little-endian.h"
#include "util/precondition.h"

namespace {

constexpr char kMagic[8] = {'B', 'V', 'K', 'L', 'O', 'G', 'I', 'T'};
// The hash is stored at offset 40, right after the bytes it covers, so it never has to cover
// itself.
constexpr size_t kHashedHeader = 40;  // the bytes the header hash covers

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Takes the running hash h, so that hashing can go on from an earlier state, as
// logistic_feature_hash() does after its kind byte. The bytes are read as unsigned: a signed char
// of 0x80 or above would flip the upper bits of h and send the feature to another bucket than the
// stored model uses.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// The bucket is the top bits of the hash, which the last bytes fed to FNV-1a hardly reach; this
// mixing lets every input bit affect them.
uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

size_t table_bytes(int bits) {
  return (static_cast<size_t>(1) << bits) * sizeof(LogisticCell);
}

// The 4-grams of the head of raw, each hashed.
template <typename Each>
void each_gram(std::string_view raw, Each each) {
  // The pieces handed to each are views into raw, so a caller that keeps one must copy it, as
  // logistic_features() does.
  std::string_view head =
      raw.substr(0, std::min(raw.size(), kLogisticHeadBytes));
  // Written as i + 4 <= size because size - 4 would wrap around for a head shorter than 4 bytes,
  // which has no 4-gram. A full head of 3000 bytes gives 2997.
  for (size_t i = 0; i + 4 <= head.size(); i++) each(head.substr(i, 4));
}

// Makes v its distinct values in increasing order, through a bit per
// bucket and a bit per 64 buckets above them, so that only the words of
// buckets the message has are visited: faster than sorting the thousands
// of a message, or than going through the whole table's bits.
void make_distinct(std::vector<uint32_t> *v, int bits) {
  // Scratch bits kept from call to call and all zero in between: each word is zeroed as it is read
  // out below, so the next message does not start with this one's buckets. They only grow, and a
  // call with fewer bits uses the front part. Each value in v must be below 2^bits.
  static thread_local std::vector<uint64_t> seen, words_seen;
  size_t words = ((static_cast<size_t>(1) << bits) + 63) / 64;
  size_t summary = (words + 63) / 64;
  if (seen.size() < words) seen.assign(words, 0);
  if (words_seen.size() < summary) words_seen.assign(summary, 0);
  for (uint32_t b : *v) {
    // Bucket 4200, for example, sets bit 40 of seen[65] (65 * 64 + 40), and bit 1 of words_seen[1]
    // to say that word 65 is in use.
    seen[b >> 6] |= static_cast<uint64_t>(1) << (b & 63);
    words_seen[b >> 12] |= static_cast<uint64_t>(1) << ((b >> 6) & 63);
  }
  v->clear();
  for (size_t s = 0; s < summary; s++) {
    uint64_t above = words_seen[s];
    if (above == 0) continue;
    words_seen[s] = 0;
    while (above != 0) {
      size_t w = s * 64 + static_cast<size_t>(__builtin_ctzll(above));
      // Clears the lowest set bit, the one just taken; going from the lowest up is what makes the
      // output increasing. The loop conditions also keep __builtin_ctzll() from a zero, for which
      // it is undefined.
      above &= above - 1;
      uint64_t word = seen[w];
      seen[w] = 0;
      while (word != 0) {
        int bit = __builtin_ctzll(word);
        v->push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(bit)));
        word &= word - 1;
      }
    }
  }
}

std::vector<std::string> token_list(XMessageData *tokens) {
  std::vector<std::string> out;
  if (tokens == nullptr) return out;
  XFilterBayesTokens table = xfilter_bayes_collect_tokens(tokens);
  out.reserve(table.size());
  for (const auto &entry : table) out.push_back(entry.first);
  // Sorted so that the explained features come in byte order, however the collected table is
  // ordered.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const char *logistic_params_check(const LogisticParams &params) {
  // Also turns NaN away, which the comparison of the two cut-offs below would let through, since
  // every comparison with NaN is false.
  auto in_range = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; };
  if (!in_range(params.junk_cutoff) || !in_range(params.clean_cutoff))
    return "--junk-cutoff and --clean-cutoff must lie between 0 and 1";
  // Equal cut-offs are refused too: with both at 0.5, a probability of 0.5 would be junk and clean
  // at once.
  if (params.clean_cutoff >= params.junk_cutoff)
    return "--clean-cutoff must lie below --junk-cutoff";
  return nullptr;
}

uint64_t logistic_feature_hash(char kind, std::string_view bytes) {
  uint64_t h = kFnvBasis;
  // One FNV-1a step for the kind byte, giving the same hash as the kind and the bytes joined in
  // one string, without building that string.
  h ^= static_cast<unsigned char>(kind);
  h *= kFnvPrime;
  return fmix64(fnv1a(h, bytes));
}

uint64_t logistic_token_hash(std::string_view token) {
  return logistic_feature_hash('T', token);
}

uint64_t logistic_gram_hash(std::string_view four_bytes) {
  return logistic_feature_hash('G', four_bytes);
}

std::vector<uint32_t> logistic_buckets_of(
    const std::vector<std::string> &tokens, std::string_view raw, int bits) {
  std::vector<uint32_t> out;
  // An upper bound: a head of n bytes has fewer than n 4-grams, and duplicates are dropped only at
  // the end. bits must lie between 1 and 32, as logistic_bucket() shifts by 64 - bits and returns
  // 32 bits.
  out.reserve(tokens.size() + std::min(raw.size(), kLogisticHeadBytes));
  for (const std::string &t : tokens)
    out.push_back(logistic_bucket(logistic_token_hash(t), bits));
  each_gram(raw, [&](std::string_view g) {
    out.push_back(logistic_bucket(logistic_gram_hash(g), bits));
  });
  make_distinct(&out, bits);
  return out;
}

std::vector<uint32_t> logistic_buckets(XMessageData *tokens,
                                       std::string_view raw) {
  // Has to give the same buckets as logistic_buckets_of() does for the same tokens at the default
  // size; a message scored or forgotten with other buckets than it was learned with would use the
  // wrong cells. Without token data only the 4-grams count.
  std::vector<uint32_t> out;
  if (tokens != nullptr) {
    XFilterBayesTokens table = xfilter_bayes_collect_tokens(tokens);
    out.reserve(table.size() + std::min(raw.size(), kLogisticHeadBytes));
    for (const auto &entry : table)
      out.push_back(logistic_bucket(logistic_token_hash(entry.first)));
  }
  each_gram(raw, [&](std::string_view g) {
    out.push_back(logistic_bucket(logistic_gram_hash(g)));
  });
  make_distinct(&out, kLogisticTableBits);
  return out;
}

std::vector<LogisticFeature> logistic_features(XMessageData *tokens,
                                               std::string_view raw) {
  // Features are distinct by text, not by bucket: two that share a bucket are both listed with its
  // weight, although logistic_z() counts that weight once. The listed weights therefore need not
  // add up to z / x.
  std::vector<LogisticFeature> out;
  for (std::string &t : token_list(tokens)) {
    // The bucket is worked out before the text is moved into the feature, which leaves t without
    // its contents.
    uint32_t b = logistic_bucket(logistic_token_hash(t));
    out.push_back({std::move(t), false, b});
  }
  std::vector<std::string> grams;
  each_gram(raw, [&](std::string_view g) { grams.emplace_back(g); });
  std::sort(grams.begin(), grams.end());
  // std::unique drops only neighbours that are equal, hence the sort before it.
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  for (std::string &g : grams) {
    uint32_t b = logistic_bucket(logistic_gram_hash(g));
    out.push_back({std::move(g), true, b});
  }
  return out;
}

double logistic_feature_value(size_t buckets) {
  // With 4 buckets each value is 0.5, and 4 * 0.5^2 = 1.
  return buckets == 0 ? 0 : 1 / std::sqrt(static_cast<double>(buckets));
}

double logistic_z(const LogisticTable &table,
                  const std::vector<uint32_t> &buckets) {
  // The buckets must be distinct, or a repeated one would count twice. Weights 0.3, 0.1, -0.2 and
  // 0.2 sum to 0.4 and give z = 0.4 * 0.5 = 0.2. No buckets give 0, a probability of 0.5.
  double z = 0;
  for (uint32_t b : buckets) z += table.at(b).w;
  return z * logistic_feature_value(buckets.size());
}

namespace {

// The g that learning the message with label y took, from the weights
// after it: the root of h(g) = y - sigma(z - rate S g) - g on the side of
// y, with |g| at most limit (no G may go below 0).
double learned_gradient(double z, double s, double rate, bool junk,
                        double limit) {
  double y = junk ? 1 : 0;
  auto h = [&](double g) { return y - logistic_sigmoid(z - rate * s * g) - g; };
  // g is a label less a probability, so its size never exceeds 1, whatever the sums would allow.
  limit = std::min(limit, 1.0);
  // h is above 0 at 0 for junk (below for clean): the root lies between 0
  // and the limit, or the limit is all that can be taken back.
  double lo = 0, hi = junk ? limit : -limit;
  // When h has the same sign at the limit as at 0, there is no change of sign to bisect, and the
  // limit is the answer. For a clean message with limit 0.2 and a sigmoid of 0.5 there, h(-0.2) =
  // -0.5 + 0.2 = -0.3, still below 0, so -0.2 is returned.
  if ((h(hi) > 0) == junk && h(hi) != 0) return hi;
  // A hundred halvings narrow a bracket at most 1 wide to 2^-100 or to the spacing of doubles, so
  // no tolerance is needed.
  for (int i = 0; i < 100; i++) {
    double mid = (lo + hi) / 2;
    double v = h(mid);
    if (v == 0) return mid;
    // lo stays on the side where h has the sign it has at 0, hi on the other, so the root remains
    // between them.
    if ((v > 0) == junk)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) / 2;
}

// A cell's step for a feature value of gx (g times x).
double step_of(const LogisticCell &c, double gx, double rate) {
  // c.g must include this message's own square: learning adds it before the call and forgetting
  // removes it after, so both divide by the same root. The starting sum keeps the divisor above 0.
  return rate * gx / std::sqrt(static_cast<double>(c.g) + kLogisticStartingSum);
}

}  // namespace

double logistic_update(LogisticTable *table,
                       const std::vector<uint32_t> &buckets, bool junk,
                       bool forget, double rate) {
  // Without buckets x is 0, and forgetting divides by x.
  if (buckets.empty()) return 0;
  const double x = logistic_feature_value(buckets.size());
  // Taken before any cell changes, so that all the buckets are moved by the same g.
  double z = logistic_z(*table, buckets);
  if (!forget) {
    double g = (junk ? 1.0 : 0.0) - logistic_sigmoid(z);
    // Junk already at z = 7, for example, has g = 1 - 0.9991, about 0.0009, and is left alone. The
    // 0 returned says that no cell was changed.
    if (std::fabs(g) < kLogisticSkipBelow) return 0;
    const double gx = g * x;
    float g2 = static_cast<float>(gx * gx);
    for (uint32_t b : buckets) {
      LogisticCell c = table->at(b);
      // The sum grows before the step is taken. For a first message of 4 buckets, z = 0 and g =
      // 0.5, so gx = 0.25 and G becomes 0.0625; the step is 0.4 * 0.25 / 0.25, about 0.4 whatever
      // the size of gx.
      c.g += g2;
      c.w += static_cast<float>(step_of(c, gx, rate));
      table->set(b, c);
    }
    return g;
  }
  // Learning moved z by rate g x^2 S, with S the sum of 1 / sqrt(G + G0)
  // over the buckets as learning left them.
  double s = 0, least = INFINITY;
  // least bounds the g that can be taken back: (g x)^2 may not exceed the smallest sum among the
  // buckets.
  for (uint32_t b : buckets) {
    double gb = table->at(b).g;
    least = std::min(least, gb);
    s += 1 / std::sqrt(gb + kLogisticStartingSum);
  }
  // One bucket with no sum left puts the limit on g at 0, so nothing is taken back from the others
  // either.
  if (!(least > 0)) return 0;
  // After the first message of the example above, least is 0.0625 and x is 0.5, so the limit is
  // 0.25 / 0.5 = 0.5, just the g that was used.
  double g = learned_gradient(z, s * x * x, rate, junk, std::sqrt(least) / x);
  if (std::fabs(g) < kLogisticSkipBelow) return 0;
  const double gx = g * x;
  float g2 = static_cast<float>(gx * gx);
  for (uint32_t b : buckets) {
    LogisticCell c = table->at(b);
    // The reverse order of learning: the weight goes back while the sum still holds this message's
    // square, and only then does the sum shrink.
    c.w -= static_cast<float>(step_of(c, gx, rate));
    // Rounding in single precision could leave a sum slightly below 0, and a later square root of
    // it could fail; it is held at 0.
    c.g = std::max(0.0f, c.g - g2);
    // A sum back at 0 has no learning behind it, so what rounding left in the weight goes too and
    // the cell equals one never touched.
    if (c.g == 0) c.w = 0;
    table->set(b, c);
  }
  return g;
}

std::string logistic_header(uint64_t junk, uint64_t clean, int bits) {
  // The fields are appended in the order of the offsets that logistic_header_check() reads: 8 + 4
  // * 4 + 2 * 8 = 40 bytes, then their hash, then zeros up to 64. A change here needs the same
  // change there.
  std::string h(kMagic, sizeof(kMagic));
  le_put(&h, kLogisticFormat, 4);
  le_put(&h, static_cast<uint64_t>(bits), 4);
  le_put(&h, kLogisticFeatureSet, 4);
  le_put(&h, sizeof(LogisticCell), 4);
  le_put(&h, junk, 8);
  le_put(&h, clean, 8);
  le_put(&h, fnv1a(kFnvBasis, h), 8);
  h.resize(kLogisticHeaderSize, '\0');
  return h;
}

const char *logistic_header_check(std::string_view header, uint64_t file_size,
                                  uint64_t *junk, uint64_t *clean) {
  // Comes first, because the checks below read as far as byte 48 of the header.
  if (header.size() < kLogisticHeaderSize || file_size < kLogisticHeaderSize)
    return "not a whole model: cut short before the end of its header";
  if (memcmp(header.data(), kMagic, sizeof(kMagic)) != 0)
    return "not a model file of brenvok's logistic scorer";
  if (le_get(header, 8, 4) != kLogisticFormat)
    return "a model of another format than this brenvok-mail reads";
  // Checked after magic and format, so that a foreign file is named as such and not as damaged,
  // and before the remaining fields, so that a flipped bit is not taken for another table size or
  // feature set.
  if (le_get(header, 40, 8) !=
      fnv1a(kFnvBasis, header.substr(0, kHashedHeader)))
    return "the model's header is damaged";
  if (le_get(header, 12, 4) != static_cast<uint64_t>(kLogisticTableBits) ||
      le_get(header, 20, 4) != sizeof(LogisticCell))
    return "a model of another table size than this brenvok-mail uses";
  if (le_get(header, 16, 4) != kLogisticFeatureSet)
    return "a model of another feature set than this brenvok-mail makes";
  // The size must match exactly: 64 + 2^20 * 8 = 8388672 bytes. The counts are handed out only
  // after this last check.
  if (file_size != kLogisticHeaderSize + table_bytes(kLogisticTableBits))
    return file_size < kLogisticHeaderSize + table_bytes(kLogisticTableBits)
               ? "not a whole model: the file is cut short"
               : "not a model: the file is longer than its table";
  *junk = le_get(header, 24, 8);
  *clean = le_get(header, 32, 8);
  return nullptr;
}

// The path holds either the old file or the whole new one, since the data is complete and synced
// before the rename. An empty table stands for one of zeros.
bool logistic_write_file(const std::string &path, const std::string &header,
                         std::string_view table, std::string *error) {
  std::string dir = path.substr(
      0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole path is the base name.
  std::string base = path.substr(path.rfind('/') + 1);
  // In the same directory as the target, since rename() cannot cross file systems:
  // data/logistic.model is written as data/.logistic.model.new.
  std::string tmp = (dir.empty() ? "" : dir + "/") + "." + base + ".new";
  // A leftover of an interrupted write would make the O_EXCL open below fail.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // An empty table is all zero: its space is taken now, so that a full
  // disk is found here and not by a batch writing into it.
  int allocated = 0;
  bool ok = fd >= 0 && fd_write_all(fd, header);
  if (ok && table.empty())
    ok = (allocated = posix_fallocate(
              fd, 0,
              static_cast<off_t>(kLogisticHeaderSize +
                                 table_bytes(kLogisticTableBits)))) == 0;
  else if (ok)
    ok = fd_write_all(fd, table.data(), table.size());
  // Before the rename, or a crash could leave the new name on a file whose data never reached the
  // disk.
  if (ok) ok = fsync(fd) == 0;
  // posix_fallocate() returns its error and does not set errno, so its result goes first. Saved
  // before close(), which may change errno.
  int saved = allocated != 0 ? allocated : errno;
  // A failing close() counts only if all went well so far; otherwise the first reason is the one
  // reported.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  // Makes the rename itself last through a crash. If this fails the new file already stands at
  // path, although false is returned.
  if (ok && !fd_sync_directory(dir.empty() ? "." : dir)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *error = path + ": " + g_strerror(saved);
  }
  return ok;
}

uint64_t logistic_model_size() {
  return kLogisticHeaderSize + table_bytes(kLogisticTableBits);
}

LogisticModel::~LogisticModel() { close(); }

bool LogisticModel::open_bytes(std::string bytes, const std::string &path,
                               std::string *error) {
  // An open model is dropped first, so after a failure nothing is open, not the model before.
  close();
  path_ = path;
  if (bytes.empty()) {
    bytes = logistic_header(0, 0);
    bytes.resize(logistic_model_size(), '\0');
  }
  uint64_t junk = 0, clean = 0;
  if (const char *why =
          logistic_header_check(bytes, bytes.size(), &junk, &clean)) {
    *error = path + ": " + why;
    return false;
  }
  // The bytes are moved into the member before pointers to them are taken. map_ and cells_ point
  // into bytes_, which must not change size while the model is open.
  bytes_ = std::move(bytes);
  memory_ = true;
  map_ = bytes_.data();
  map_size_ = bytes_.size();
  cells_ =
      reinterpret_cast<LogisticCell *>(bytes_.data() + kLogisticHeaderSize);
  junk_ = junk;
  clean_ = clean;
  open_ = writable_ = true;
  return true;
}

std::vector<std::pair<uint64_t, std::string> > LogisticModel::take_writes() {
  std::vector<std::pair<uint64_t, std::string> > out;
  // The swap empties writes_, so no write is handed out twice.
  out.swap(writes_);
  return out;
}

bool LogisticModel::open_cells(std::string_view header,
                               std::vector<uint32_t> buckets,
                               std::string_view cells, const std::string &path,
                               std::string *error) {
  close();
  path_ = path;
  uint64_t junk = 0, clean = 0;
  if (const char *why =
          logistic_header_check(header, logistic_model_size(), &junk, &clean)) {
    *error = path + ": " + why;
    return false;
  }
  // The buckets must be increasing because at() searches them by halves; three of them need 24
  // bytes of cells.
  if (cells.size() != buckets.size() * sizeof(LogisticCell) ||
      !std::is_sorted(buckets.begin(), buckets.end())) {
    *error = path + ": not the cells of the buckets asked for";
    return false;
  }
  known_cells_.resize(buckets.size());
  if (!cells.empty()) memcpy(known_cells_.data(), cells.data(), cells.size());
  known_ = std::move(buckets);
  // Only the header is kept as bytes, so set_counts() works while a write() past byte 64 is
  // refused. cells_ stays null, which is why a batch on such a model must use cell_writes():
  // journal() and write() read through cells().
  bytes_.assign(header.substr(0, kLogisticHeaderSize));
  memory_ = true;
  map_ = bytes_.data();
  map_size_ = bytes_.size();
  junk_ = junk;
  clean_ = clean;
  open_ = writable_ = true;
  return true;
}

void LogisticModel::close() {
  // Only a real mapping is unmapped; in a model in memory map_ points into bytes_. memory_ must
  // still have its old value here. The guards also let close() run on a model that is not open.
  if (map_ != nullptr && !memory_) munmap(map_, map_size_);
  memory_ = false;
  bytes_.clear();
  bytes_.shrink_to_fit();
  known_.clear();
  known_cells_.clear();
  writes_.clear();
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  cells_ = nullptr;
  fd_ = -1;
  open_ = writable_ = false;
  junk_ = clean_ = 0;
}

bool LogisticModel::open(const std::string &path, bool writable,
                         std::string *error, bool create) {
  close();
  path_ = path;
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  fd_ = ::open(path.c_str(), flags);
  // A missing file opened without creating it counts as open but has no descriptor and no table:
  // cells read as zero, counts are 0, and write() refuses.
  if (fd_ < 0 && errno == ENOENT) {
    if (!writable || !create) {
      open_ = true;  // nothing learned yet
      return true;
    }
    if (!logistic_write_file(path, logistic_header(0, 0), {}, error))
      return false;
    // logistic_write_file() closes its own descriptor, so the new file is opened again under its
    // final name.
    fd_ = ::open(path.c_str(), flags);
  }
  if (fd_ < 0) {
    *error = path + ": " + g_strerror(errno);
    return false;
  }
  struct stat st;
  std::string header(kLogisticHeaderSize, '\0');
  ssize_t got = -1;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a model file";
    close();
    return false;
  }
  got = pread(fd_, header.data(), header.size(), 0);
  if (got < 0) {
    *error = path + ": " + g_strerror(errno);
    close();
    return false;
  }
  // A read that came up short shortens the header, and the check below then reports a file cut
  // short.
  header.resize(static_cast<size_t>(got));
  uint64_t junk = 0, clean = 0;
  if (const char *why = logistic_header_check(
          header, static_cast<uint64_t>(st.st_size), &junk, &clean)) {
    *error = path + ": " + why;
    close();
    return false;
  }
  map_size_ = static_cast<size_t>(st.st_size);
  // Only read through the map: writes go through pwrite(), which can fail
  // with a full disk where a write to the map would kill the process.
  map_ = mmap(nullptr, map_size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (map_ == MAP_FAILED) {
    // MAP_FAILED is not null, so close() would try to unmap it if it stayed in map_.
    map_ = nullptr;
    *error = path + ": " + g_strerror(errno);
    close();
    return false;
  }
  // The header's 64 bytes are a multiple of the cell size, which keeps the cells aligned. The
  // mapping is shared, so cells written with pwrite() are seen here without mapping again.
  cells_ = reinterpret_cast<LogisticCell *>(static_cast<char *>(map_) +
                                            kLogisticHeaderSize);
  junk_ = junk;
  clean_ = clean;
  open_ = true;
  writable_ = writable;
  return true;
}

LogisticCell LogisticModel::at(uint32_t bucket) const {
  // Known cells come first: with open_cells() a bucket that was not given reads as zero, as does
  // every bucket when there is no table.
  if (!known_.empty()) {
    auto it = std::lower_bound(known_.begin(), known_.end(), bucket);
    if (it == known_.end() || *it != bucket) return {0, 0};
    return known_cells_[static_cast<size_t>(it - known_.begin())];
  }
  if (cells_ == nullptr) return {0, 0};
  // The index is not checked: bucket must be below 2^20.
  return cells_[bucket];
}

std::string LogisticModel::header_bytes() const {
  if (map_ == nullptr) return logistic_header(junk_, clean_);
  return std::string(static_cast<const char *>(map_), kLogisticHeaderSize);
}

bool LogisticModel::write(uint64_t offset, std::string_view bytes,
                          std::string *error) {
  if (memory_) {
    // The room left is compared by subtraction, as offset + size could wrap around for a huge
    // offset.
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
      *error = path_ + ": a write beyond the model's end";
      return false;
    }
    memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
    writes_.emplace_back(offset, std::string(bytes));
    return true;
  }
  if (!writable_ || fd_ < 0) {
    *error = path_ + ": the model is not open for writing";
    return false;
  }
  while (!bytes.empty()) {
    ssize_t n =
        pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    // A signal that arrived before anything was written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would loop for ever, so it is reported as a full disk.
    if (n <= 0) {
      *error = path_ + ": " + g_strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    // pwrite() may take only part of the bytes; the rest goes on from the new offset.
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool LogisticModel::set_counts(uint64_t junk, uint64_t clean,
                               std::string *error) {
  // The counts in memory change only once the header is written, so a failure leaves them at their
  // old values.
  if (!write(0, logistic_header(junk, clean), error)) return false;
  junk_ = junk;
  clean_ = clean;
  return true;
}

bool LogisticModel::sync(std::string *error) {
  // A model in memory has no descriptor and nothing to force out, so this succeeds.
  if (!writable_ || fd_ < 0) return true;
  if (fdatasync(fd_) == 0) return true;
  *error = path_ + ": " + g_strerror(errno);
  return false;
}

// Starts from the model's counts and keeps a bare pointer to it: the model must stay open for as
// long as the batch is used.
LogisticBatch::LogisticBatch(LogisticModel *model)
    : model_(model),
      junk_(model->junk_learned()),
      clean_(model->clean_learned()) {}

LogisticBatch::Slot *LogisticBatch::find(uint32_t bucket) const {
  if (slots_.empty()) return nullptr;
  // Works as a mask because the number of slots is a power of two, 4096 doubled as needed. The
  // probing ends because at least half the slots are free. In 4096 slots, buckets 1 and 2 start at
  // 2481 and 866.
  size_t mask = slots_.size() - 1;
  // Buckets are the top bits of a hash already; the multiplication spreads
  // neighbours apart.
  for (size_t i = (bucket * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
    const Slot &slot = slots_[i];
    if (slot.bucket == bucket || slot.bucket == kFree)
      return const_cast<Slot *>(&slot);
  }
}

LogisticCell LogisticBatch::at(uint32_t bucket) const {
  const Slot *slot = find(bucket);
  // A changed cell hides the model's, so each message of a batch is learned on top of those before
  // it.
  if (slot != nullptr && slot->bucket == bucket) return slot->cell;
  return model_->at(bucket);
}

void LogisticBatch::set(uint32_t bucket, LogisticCell cell) {
  Slot *slot = find(bucket);
  if (slot != nullptr && slot->bucket == bucket) {
    slot->cell = cell;
    return;
  }
  // Kept at most half full.
  if ((touched_.size() + 1) * 2 > slots_.size()) {
    // The first change makes 4096 slots, and the 2049th changed bucket doubles them. Every entry
    // is placed anew, since the mask, and with it the place, has changed.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(4096, old.size() * 2), Slot{kFree, {0, 0}});
    for (const Slot &s : old)
      if (s.bucket != kFree) *find(s.bucket) = s;
    // The slot found earlier was null or pointed into the old slots, so it is looked up again.
    slot = find(bucket);
  }
  *slot = Slot{bucket, cell};
  touched_.push_back(bucket);
}

void LogisticBatch::apply(const std::vector<uint32_t> &buckets, bool junk,
                          bool learn) {
  logistic_update(this, buckets, junk, !learn);
  // The count moves even when logistic_update() changed no cell, and forgetting never takes it
  // below 0.
  uint64_t &n = junk ? junk_ : clean_;
  if (learn)
    n++;
  else if (n > 0)
    n--;
  // Keeps a batch that changed only counts from passing as empty, which would leave the header
  // unwritten.
  counted_ = true;
}

void LogisticBatch::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  touched_.clear();
  // Read again from the model: after a write that went through, these are the new counts, and
  // after clear() alone the old ones.
  junk_ = model_->junk_learned();
  clean_ = model_->clean_learned();
  counted_ = false;
}

bool LogisticBatch::commit(std::string *error) {
  // The file is not touched unless the old bytes were journaled and flushed first.
  return journal(error) && write(error);
}

bool LogisticBatch::journal(std::string *error) {
  if (empty()) return true;
  std::string base = model_->path().substr(model_->path().rfind('/') + 1);
  // The old cells, in one entry, then the header's bytes.
  std::string cells;
  cells.reserve(touched_.size() * (4 + sizeof(LogisticCell)));
  // The old cells come from the model's own table, not from at(), which would give the changed
  // ones.
  const char *old = reinterpret_cast<const char *>(model_->cells());
  for (uint32_t b : touched_) {
    // Each record is 12 bytes: the bucket in four, lowest byte first (258 is 02 01 00 00), then
    // the cell's 8 old bytes.
    for (int i = 0; i < 4; i++)
      cells.push_back(static_cast<char>(b >> (8 * i)));
    cells.append(old + size_t{b} * sizeof(LogisticCell), sizeof(LogisticCell));
  }
  xfilter_kvs_journal_note_cells(base.c_str(), kLogisticHeaderSize,
                                 sizeof(LogisticCell), cells);
  xfilter_kvs_journal_note_bytes(base.c_str(), 0, model_->header_bytes());
  if (xfilter_kvs_journal_flush() != 0) {
    const char *why = xfilter_kvs_journal_error();
    *error = why != nullptr ? why : "journal: cannot be written";
    return false;
  }
  return true;
}

bool LogisticBatch::write(std::string *error) {
  if (empty()) return true;
  bool ok = true;
  // Sorting puts the cells of one page next to each other, so the inner loop below takes them all
  // in one run.
  std::sort(touched_.begin(), touched_.end());
  // One write a page of the file that holds a changed cell: the page as it
  // is with the changes laid over it (cells never straddle a page: the
  // header and the cells are multiples of 8 bytes).
  constexpr uint64_t kPage = 4096;
  const uint64_t end = kLogisticHeaderSize + table_bytes(kLogisticTableBits);
  // Points at byte 0 of the model, so that file offsets can be used as they are.
  const char *file =
      reinterpret_cast<const char *>(model_->cells()) - kLogisticHeaderSize;
  std::string page;
  for (size_t i = 0; ok && i < touched_.size();) {
    uint64_t at =
        kLogisticHeaderSize + uint64_t{touched_[i]} * sizeof(LogisticCell);
    // Bucket 503 lies at byte 4088, in the page that starts at 0 but is written from 64 on,
    // leaving the header to set_counts(); bucket 504 lies at 4096 and opens the next page.
    uint64_t from = std::max<uint64_t>(at / kPage * kPage, kLogisticHeaderSize);
    // The last page is cut at the model's end, so the file does not grow: it holds just 64 bytes,
    // 8 cells.
    uint64_t to = std::min(at / kPage * kPage + kPage, end);
    // The page's unchanged cells are copied along, as the whole range is written back.
    page.assign(file + from, file + to);
    for (; i < touched_.size(); i++) {
      uint64_t cell =
          kLogisticHeaderSize + uint64_t{touched_[i]} * sizeof(LogisticCell);
      if (cell >= to) break;
      LogisticCell c = at_changed(touched_[i]);
      memcpy(page.data() + (cell - from), &c, sizeof(c));
    }
    ok = model_->write(from, page, error);
  }
  // The counts follow the cells, and one sync at the end covers both.
  if (ok) ok = model_->set_counts(junk_, clean_, error) && model_->sync(error);
  // Also dropped after a failure, so write() cannot simply be called again.
  clear();
  return ok;
}

std::vector<std::pair<uint64_t, std::string> > LogisticBatch::cell_writes()
    const {
  std::vector<std::pair<uint64_t, std::string> > out;
  if (empty()) return out;
  // A copy is sorted, since the batch has to stay as it is.
  std::vector<uint32_t> buckets = touched_;
  std::sort(buckets.begin(), buckets.end());
  out.reserve(buckets.size() + 1);
  for (uint32_t b : buckets) {
    LogisticCell c = at_changed(b);
    // Bucket 3 gives offset 64 + 3 * 8 = 88.
    out.emplace_back(
        kLogisticHeaderSize + uint64_t{b} * sizeof(LogisticCell),
        std::string(reinterpret_cast<const char *>(&c), sizeof(c)));
  }
  // A batch that changed only counts yields this header alone.
  out.emplace_back(0, logistic_header(junk_, clean_));
  return out;
}

LogisticCell LogisticBatch::at_changed(uint32_t bucket) const {
  // Only for buckets in touched_: for others find() may give null or a free slot.
  return find(bucket)->cell;
}

namespace {

struct Attached {
  std::string dir;
  std::string server;  // on a server: its words
  // A flag of its own, because an empty dir is a usable one: logistic_model_path() then gives the
  // bare file name.
  bool attached = false;
  LogisticModel model;
};

// The name of the model on a server, in errors.
std::string server_model_name(const std::string &server) {
  return server + ", model";
}

// Reads the header of the model on the server and the cells of buckets
// (into *cells, in that order), in one request. False with *error; a
// model that is not there has counts 0.
bool read_server_model(const std::string &server,
                       const std::vector<uint32_t> &buckets, uint64_t *junk,
                       uint64_t *clean, std::string *cells,
                       std::string *error) {
  long long size = 0;
  std::string header;
  *junk = *clean = 0;
  if (xfilter_kvs_redis_model_cells(buckets, kLogisticHeaderSize,
                                    sizeof(LogisticCell), &size, &header,
                                    cells) != 0) {
    *error = xfilter_kvs_engine_last_error();
    // Makes sure that a failure always carries some reason.
    if (error->empty()) *error = server + ": the model cannot be read";
    return false;
  }
  // No model is stored: without cells every bucket reads as zero through ReadCells, and the counts
  // stay 0.
  if (size == 0) {
    cells->clear();
    return true;
  }
  // Checked against the stored size of the whole model, although only the header and a few cells
  // were read.
  if (const char *why = logistic_header_check(
          header, static_cast<uint64_t>(size), junk, clean)) {
    *error = server_model_name(server) + ": " + why;
    return false;
  }
  if (cells->size() != buckets.size() * sizeof(LogisticCell)) {
    *error = server_model_name(server) + ": not a whole model";
    return false;
  }
  return true;
}

// The cells read for a message's buckets (increasing), by bucket.
class ReadCells : public LogisticTable {
 public:
  ReadCells(const std::vector<uint32_t> *buckets, const std::string *cells)
      : buckets_(buckets), cells_(cells) {}
  LogisticCell at(uint32_t b) const override {
    auto it = std::lower_bound(buckets_->begin(), buckets_->end(), b);
    LogisticCell c = {0, 0};
    // No cells at all stands for a model that is not there. The buckets must be increasing for the
    // search, and both buffers must outlive this object.
    if (it == buckets_->end() || *it != b || cells_->empty()) return c;
    memcpy(&c,
           cells_->data() + static_cast<size_t>(it - buckets_->begin()) *
                                sizeof(LogisticCell),
           sizeof(c));
    return c;
  }
  void set(uint32_t, LogisticCell) override {}

 private:
  const std::vector<uint32_t> *buckets_;
  const std::string *cells_;
};

Attached &attached() {
  static Attached a;
  return a;
}

}  // namespace

std::string logistic_model_path(const std::string &data_dir) {
  return data_dir.empty() ? std::string(kModelFileName)
                          : data_dir + "/" + kModelFileName;
}

void logistic_model_attach(const std::string &data_dir,
                           const std::string &server) {
  Attached &a = attached();
  // Closes the model of the store attached before; otherwise logistic_model_reading() would find
  // it open and return it for the new one.
  a.model.close();
  a.dir = data_dir;
  a.server = server;
  a.attached = true;
}

void logistic_model_detach() {
  Attached &a = attached();
  a.model.close();
  a.attached = false;
}

const LogisticModel *logistic_model_reading(std::string *error) {
  Attached &a = attached();
  if (!a.attached) {
    *error = "no store is open";
    return nullptr;
  }
  // Opened once and then reused, so a file that was missing at first stays a model that learned
  // nothing until the next attach or detach.
  if (a.model.is_open()) return &a.model;
  if (!a.server.empty()) {
    // The header only, as a model in memory with its counts.
    uint64_t junk, clean;
    std::string none;
    if (!read_server_model(a.server, {}, &junk, &clean, &none, error))
      return nullptr;
    std::string bytes = logistic_header(junk, clean);
    // The table is filled with zeros only to make a whole model that open_bytes() accepts; its
    // weights say nothing about the server's.
    bytes.resize(logistic_model_size(), '\0');
    if (!a.model.open_bytes(std::move(bytes), server_model_name(a.server),
                            error))
      return nullptr;
    return &a.model;
  }
  // Opened for reading, so a missing file is not created and gives counts of 0.
  if (!a.model.open(logistic_model_path(a.dir), false, error)) return nullptr;
  return &a.model;
}

namespace {

class MappedTable : public LogisticTable {
 public:
  explicit MappedTable(const LogisticModel *m) : m_(m) {}
  LogisticCell at(uint32_t b) const override { return m_->at(b); }
  void set(uint32_t, LogisticCell) override {}

 private:
  const LogisticModel *m_;
};

}  // namespace

int logistic_score_message(XMessageData *tokens, std::string_view raw,
                           const LogisticParams &params, bool keep_features,
                           LogisticScore *score) {
  *score = LogisticScore{};
  if (!xfilter_is_text_type(xfilter_message_data_get_mime_type(tokens)))
    return XF_TYPE_ERROR;
  std::string error;
  const Attached &a = attached();
  uint64_t junk = 0, clean = 0;
  const LogisticModel *model = nullptr;
  std::vector<uint32_t> buckets;
  std::string cells;
  // Does not go through logistic_model_reading(), which for a server has counts but no weights.
  if (a.attached && !a.server.empty()) {
    // Only the message's cells, with the header, in one request.
    buckets = logistic_buckets(tokens, raw);
    if (!read_server_model(a.server, buckets, &junk, &clean, &cells, &error)) {
      g_warning("%s", error.c_str());
      return XF_ERROR;
    }
  } else {
    model = logistic_model_reading(&error);
    if (model == nullptr) {
      g_warning("%s", error.c_str());
      return XF_ERROR;
    }
    junk = model->junk_learned();
    clean = model->clean_learned();
  }
  // With junk or clean never learned, the weights could only lean one way, so the defaults stand:
  // 0.5 and uncertain.
  if (junk == 0 || clean == 0) return score->verdict;
  // Holds a null model when the cells came from a server; the choice below then takes the other
  // table.
  MappedTable mapped(model);
  ReadCells read(&buckets, &cells);
  const LogisticTable &table =
      model != nullptr ? static_cast<const LogisticTable &>(mapped) : read;
  score->z = logistic_z(
      table, model != nullptr ? logistic_buckets(tokens, raw) : buckets);
  score->probability = logistic_sigmoid(score->z);
  // Both cut-offs are inclusive: with the defaults 0.826 is junk, 0.278 is clean and 0.5
  // uncertain.
  score->verdict = score->probability >= params.junk_cutoff    ? XF_JUNK
                   : score->probability <= params.clean_cutoff ? XF_CLEAN
                                                               : XF_UNCERTAIN;
  if (keep_features) {
    score->features = logistic_features(tokens, raw);
    // Indices are sorted instead of features, so that weights and features can then be filled in
    // the same order.
    std::vector<size_t> order(score->features.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // On a server the table holds only this message's cells, which is enough, as each feature's
    // bucket is among them.
    auto weight = [&](size_t i) {
      return table.at(score->features[i].bucket).w;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      float wa = std::fabs(weight(a)), wb = std::fabs(weight(b));
      if (wa != wb) return wa > wb;
      // Equal weights are ordered by text to keep the result repeatable; a token and a 4-gram of
      // the same text stay token first, as the sort is stable.
      return score->features[a].text < score->features[b].text;
    });
    std::vector<LogisticFeature> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) {
      score->weights.push_back(weight(i));
      sorted.push_back(std::move(score->features[i]));
    }
    score->features = std::move(sorted);
  }
  return score->verdict;
}

namespace {

struct FilterData {
  LogisticParams params;
  std::string head;
};

void free_data(void *data) { delete static_cast<FilterData *>(data); }

int logistic_test_func(XFilter *filter, XMessageData *msgdata,
                       XFilterResult *result) {
  // A null result leaves nowhere to put a status, so only the return value reports it.
  if (!precondition(result != nullptr, "logistic_test_func", "result != NULL"))
    return XF_ERROR;
  const auto *data = static_cast<const FilterData *>(xfilter_get_data(filter));
  if (data == nullptr) {
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }
  LogisticScore score;
  int status =
      logistic_score_message(msgdata, data->head, data->params, false, &score);
  // On an error the score may still hold its default 0.5, which must not pass for a computed
  // probability.
  if (status != XF_TYPE_ERROR && status != XF_ERROR)
    xfilter_result_set_probability(result, score.probability);
  xfilter_result_set_status(result, status);
  return status;
}

}  // namespace

XFilter *logistic_test_filter_new(const LogisticParams &params,
                                  std::string_view raw) {
  XFilter *filter = xfilter_new(XF_TEST, "logistic-test");
  // The filter gets its own copy of the head, so raw need not outlive this call, and free_data is
  // handed over to release it.
  xfilter_set_data(
      filter,
      new FilterData{params, std::string(raw.substr(
                                 0, std::min(raw.size(), kLogisticHeadBytes)))},
      free_data);
  xfilter_set_test_filter_func(filter, logistic_test_func);
  return filter;
}
