// Replays the online benchmark's streams with variants of the logistic
// model, offline, from the features bench/logistic-features writes: stream A
// (the first half of the dated stream) from an empty model, stream B from an
// empty model and stream B continued after A. Each message is classified
// from what was learned before it, then learned as what it is (learn
// everything). A message whose learning token text was learned before in
// its class changes nothing (the ledger); in the other class it is forgotten
// there first. Until one junk and one clean message are learned a message
// scores 0.5.
//
// Prints, for each variant, 1 - ROC area (ties a half) of each run, the
// cut-offs chosen on stream A (at most FP and FN false positives and
// negatives there, the fewest uncertain, then the least 10 FP + FN; each the
// roundest number giving the same verdicts, as bench/online.py chooses them)
// and the false positives, false negatives and uncertain messages of each
// run at them.
//
//   logistic-sim FEATURES [fp=9 fn=5 threads=8] VARIANT...
//
// A variant is a comma-separated list of key=value (defaults: the model as
// it is):
//   rate=0.05   the AdaGrad rate eta
//   skip=0.001  no change when |g| is below it
//   head=3000   4-grams of the first head raw bytes (0 none, -1 whole)
//   dhead=0     4-grams of the first dhead bytes of decoded text (-1 whole)
//   bits=20     table bits
//   tokens=1    the tokens
//   pairs=0     each content token with the next
//   first=0     the tokens among the first 40 of the content, apart
//   norm=0      1: each feature x = 1/sqrt(n) for n buckets (L2 norm 1)
//   bias=0      1: a bias feature (x = 1), a cell of its own
//   hbias=0     1: a constant feature in every message, in a bucket of the
//               table and normalised as the others are
//   g0=0        the starting G of every cell (delta)
//   fisher=0    weight of an extra input: the message's Robinson-Fisher
//               log-odds from token counts (x = that log-odds / 10)
//   name=...    the label printed
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Message {
  bool junk;
  uint64_t digest;
  std::vector<uint32_t> tokens, grams, dgrams, pairs, first;
};

std::vector<Message> load(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    perror(path);
    exit(2);
  }
  std::vector<Message> out;
  auto get = [&](void *p, size_t n) { return fread(p, 1, n, f) == n; };
  auto group = [&](std::vector<uint32_t> *v) {
    uint32_t n = 0;
    if (!get(&n, 4)) exit(3);
    if (v == nullptr) {
      fseek(f, 4L * n, SEEK_CUR);
      return;
    }
    v->resize(n);
    if (n != 0 && !get(v->data(), 4L * n)) exit(3);
  };
  for (;;) {
    uint8_t junk, differs;
    if (!get(&junk, 1)) break;
    Message m;
    uint32_t size;
    if (!get(&differs, 1) || !get(&m.digest, 8) || !get(&size, 4)) exit(3);
    if (differs != 0) {
      fprintf(stderr, "learning tokens differ: not handled\n");
      exit(3);
    }
    m.junk = junk != 0;
    group(&m.tokens);
    group(nullptr);
    group(&m.grams);
    group(&m.dgrams);
    group(&m.pairs);
    group(&m.first);
    out.push_back(std::move(m));
  }
  fclose(f);
  return out;
}

struct Variant {
  std::string name;
  double rate = 0.05, skip = 0.001, g0 = 0, fisher = 0;
  long head = 3000, dhead = 0;
  int bits = 20;
  bool tokens = true, pairs = false, first = false, norm = false, bias = false,
       hbias = false;
};

bool parse(const std::string &text, Variant *v) {
  v->name = text;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string kv = text.substr(i, j - i);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return false;
    std::string k = kv.substr(0, eq), val = kv.substr(eq + 1);
    double d = atof(val.c_str());
    if (k == "rate")
      v->rate = d;
    else if (k == "skip")
      v->skip = d;
    else if (k == "g0")
      v->g0 = d;
    else if (k == "fisher")
      v->fisher = d;
    else if (k == "head")
      v->head = atol(val.c_str());
    else if (k == "dhead")
      v->dhead = atol(val.c_str());
    else if (k == "bits")
      v->bits = atoi(val.c_str());
    else if (k == "tokens")
      v->tokens = d != 0;
    else if (k == "pairs")
      v->pairs = d != 0;
    else if (k == "first")
      v->first = d != 0;
    else if (k == "norm")
      v->norm = d != 0;
    else if (k == "bias")
      v->bias = d != 0;
    else if (k == "hbias")
      v->hbias = d != 0;
    else if (k == "name")
      v->name = val;
    else
      return false;
    i = j + 1;
  }
  return true;
}

// Grams at the offsets of a head of head bytes.
size_t grams_in(long head, size_t have) {
  if (head < 0) return have;
  if (head < 4) return 0;
  return std::min(have, static_cast<size_t>(head - 3));
}

struct Cell {
  float w, g;
};

class Model {
 public:
  explicit Model(const Variant &v)
      : v_(v),
        cells_(static_cast<size_t>(1) << v.bits,
               Cell{0, static_cast<float>(v.g0)}),
        seen_((((static_cast<size_t>(1) << v.bits)) + 63) / 64, 0),
        bias_{0, static_cast<float>(v.g0)},
        fisher_cell_{0, static_cast<float>(v.g0)} {}

  std::vector<uint32_t> buckets(const Message &m) {
    std::vector<uint32_t> b;
    int shift = 32 - v_.bits;
    auto add = [&](const std::vector<uint32_t> &g, size_t n) {
      for (size_t i = 0; i < n; i++) b.push_back(g[i] >> shift);
    };
    if (v_.tokens) add(m.tokens, m.tokens.size());
    add(m.grams, grams_in(v_.head, m.grams.size()));
    add(m.dgrams, grams_in(v_.dhead, m.dgrams.size()));
    if (v_.pairs) add(m.pairs, m.pairs.size());
    if (v_.first) add(m.first, m.first.size());
    // A constant feature every message has, hashed as the others are.
    if (v_.hbias) b.push_back(0x9E3779B9u >> shift);
    for (uint32_t x : b) seen_[x >> 6] |= uint64_t{1} << (x & 63);
    b.clear();
    for (size_t w = 0; w < seen_.size(); w++) {
      uint64_t word = seen_[w];
      if (word == 0) continue;
      seen_[w] = 0;
      while (word != 0) {
        b.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(word)));
        word &= word - 1;
      }
    }
    made_++;
    made_buckets_ += b.size();
    return b;
  }
  // The mean count of distinct buckets a message has.
  double mean_buckets() const {
    return made_ ? double(made_buckets_) / double(made_) : 0;
  }

  // Robinson-Fisher log-odds of the message's tokens from the counts.
  double fisher_input(const Message &m) const {
    if (v_.fisher == 0 || junk_ == 0 || clean_ == 0) return 0;
    double s = 1, x = 0.5, lj = 0, lc = 0;
    int n = 0;
    for (uint32_t t : m.tokens) {
      auto it = counts_.find(t);
      double j = 0, c = 0;
      if (it != counts_.end()) {
        j = it->second.first;
        c = it->second.second;
      }
      double pj = j / junk_, pc = c / clean_;
      if (pj + pc == 0) continue;
      double p = pj / (pj + pc);
      double nn = j + c;
      double f = (s * x + nn * p) / (s + nn);
      if (std::fabs(f - 0.5) < 0.1) continue;
      lj += std::log(1 - f);
      lc += std::log(f);
      n++;
    }
    if (n == 0) return 0;
    // chi-square tails of -2 sum ln with 2n degrees of freedom
    auto chi = [&](double l) {
      double m2 = -l, term = std::exp(-m2), sum = term;
      for (int i = 1; i < n; i++) {
        term *= m2 / i;
        sum += term;
      }
      return std::min(sum, 1.0);
    };
    double hj = chi(lj), hc = chi(lc);
    double p = (1 + hc - hj) / 2;  // 1 junk-like, 0 clean-like
    p = std::min(std::max(p, 1e-6), 1 - 1e-6);
    return std::log(p / (1 - p)) / 10;
  }

  double z(const std::vector<uint32_t> &b, double fx) const {
    double x = v_.norm && !b.empty() ? 1 / std::sqrt(double(b.size())) : 1;
    double z = 0;
    for (uint32_t i : b) z += cells_[i].w;
    z *= x;
    if (v_.bias) z += bias_.w;
    if (v_.fisher != 0) z += fisher_cell_.w * fx + v_.fisher * fx;
    return z;
  }

  double probability(const Message &m) {
    if (junk_ == 0 || clean_ == 0) return 0.5;
    std::vector<uint32_t> b = buckets(m);
    return 1 / (1 + std::exp(-z(b, fisher_input(m))));
  }

  void learn(const Message &m) {
    auto it = ledger_.find(m.digest);
    if (it != ledger_.end() && it->second == m.junk) return;
    std::vector<uint32_t> b = buckets(m);
    double fx = fisher_input(m);
    if (it != ledger_.end()) {
      forget(b, !m.junk);
      (m.junk ? clean_ : junk_)--;
      count(m, !m.junk, -1);
    }
    ledger_[m.digest] = m.junk;
    update(b, m.junk, fx);
    (m.junk ? junk_ : clean_)++;
    count(m, m.junk, +1);
  }

 private:
  void count(const Message &m, bool junk, int by) {
    if (v_.fisher == 0) return;
    for (uint32_t t : m.tokens)
      (junk ? counts_[t].first : counts_[t].second) += by;
  }

  void step(Cell *c, double g, double x) {
    double gx = g * x;
    c->g += static_cast<float>(gx * gx);
    if (c->g > 0)
      c->w += static_cast<float>(v_.rate * gx /
                                 std::sqrt(static_cast<double>(c->g)));
  }

  void update(const std::vector<uint32_t> &b, bool junk, double fx) {
    double g = (junk ? 1.0 : 0.0) - 1 / (1 + std::exp(-z(b, fx)));
    if (std::fabs(g) < v_.skip) return;
    double x = v_.norm && !b.empty() ? 1 / std::sqrt(double(b.size())) : 1;
    if (!v_.norm) {
      // as the model does it: g^2 rounded to float once
      float g2 = static_cast<float>(g * g);
      for (uint32_t i : b) {
        Cell &c = cells_[i];
        c.g += g2;
        if (c.g > 0)
          c.w += static_cast<float>(v_.rate * g /
                                    std::sqrt(static_cast<double>(c.g)));
      }
    } else {
      for (uint32_t i : b) step(&cells_[i], g, x);
    }
    if (v_.bias) step(&bias_, g, 1);
    if (v_.fisher != 0) step(&fisher_cell_, g, fx);
  }

  // The model's forgetting, for messages learned in the other class
  // (only plain variants; others are approximated the same way).
  void forget(const std::vector<uint32_t> &b, bool junk) {
    double zz = 0, s = 0, least = INFINITY;
    for (uint32_t i : b) {
      zz += cells_[i].w;
      double gb = cells_[i].g;
      least = std::min(least, gb);
      if (gb > 0) s += 1 / std::sqrt(gb);
    }
    if (b.empty() || !(least > 0)) return;
    double y = junk ? 1 : 0, rate = v_.rate;
    auto h = [&](double g) {
      return y - 1 / (1 + std::exp(-(zz - rate * s * g))) - g;
    };
    double limit = std::min(std::sqrt(least), 1.0);
    double lo = 0, hi = junk ? limit : -limit, g;
    if ((h(hi) > 0) == junk && h(hi) != 0) {
      g = hi;
    } else {
      for (int i = 0; i < 100; i++) {
        double mid = (lo + hi) / 2, val = h(mid);
        if (val == 0) {
          lo = hi = mid;
          break;
        }
        if ((val > 0) == junk)
          lo = mid;
        else
          hi = mid;
      }
      g = (lo + hi) / 2;
    }
    if (std::fabs(g) < v_.skip) return;
    float g2 = static_cast<float>(g * g);
    for (uint32_t i : b) {
      Cell &c = cells_[i];
      c.w -= static_cast<float>(rate * g / std::sqrt(static_cast<double>(c.g)));
      c.g = std::max(0.0f, c.g - g2);
      if (c.g == 0) c.w = 0;
    }
  }

  Variant v_;
  std::vector<Cell> cells_;
  std::vector<uint64_t> seen_;
  Cell bias_, fisher_cell_;
  uint64_t junk_ = 0, clean_ = 0;
  uint64_t made_ = 0, made_buckets_ = 0;
  std::unordered_map<uint64_t, bool> ledger_;
  std::unordered_map<uint32_t, std::pair<int, int>> counts_;
};

struct Run {
  std::vector<double> probs;
  std::vector<bool> junk;
};

void replay(Model *model, const std::vector<Message> &msgs, size_t from,
            size_t to, Run *run) {
  for (size_t i = from; i < to; i++) {
    run->probs.push_back(model->probability(msgs[i]));
    run->junk.push_back(msgs[i].junk);
    model->learn(msgs[i]);
  }
}

double one_minus_auc(const Run &r) {
  std::vector<double> spam, ham;
  for (size_t i = 0; i < r.probs.size(); i++)
    (r.junk[i] ? spam : ham).push_back(r.probs[i]);
  std::sort(spam.begin(), spam.end());
  double wrong = 0;
  for (double h : ham) {
    auto lo = std::lower_bound(spam.begin(), spam.end(), h);
    auto hi = std::upper_bound(spam.begin(), spam.end(), h);
    wrong += double(lo - spam.begin()) + double(hi - lo) / 2;
  }
  return wrong / (double(spam.size()) * double(ham.size()));
}

// The number with the fewest decimals inside (lo, hi) with the ends open
// or closed as asked, nearest the middle.
double roundest(double lo, double hi, bool lo_open, bool hi_open) {
  auto inside = [&](double v) {
    return (lo_open ? v > lo : v >= lo) && (hi_open ? v < hi : v <= hi);
  };
  double mid = (lo + hi) / 2;
  for (int d = 0; d < 18; d++) {
    double step = std::pow(10.0, -d);
    double first = std::floor(lo / step), last = std::ceil(hi / step);
    double best = NAN;
    auto consider = [&](double k) {
      char text[64];
      snprintf(text, sizeof(text), "%.*f", d, k * step);
      double v = strtod(text, nullptr);
      if (inside(v) &&
          (std::isnan(best) || std::fabs(v - mid) < std::fabs(best - mid)))
        best = v;
    };
    if (last - first < 1000) {
      for (double k = first; k <= last; k++) consider(k);
    } else {
      double k = std::round(mid / step);
      for (double e = -2; e <= 2; e++) consider(k + e);
    }
    if (!std::isnan(best)) return best;
  }
  return mid;
}

struct Cutoffs {
  double junk, clean;
};

Cutoffs choose(const Run &r, int fp_limit, int fn_limit) {
  std::vector<double> values(r.probs);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  size_t m = values.size();
  std::vector<int> ham(m), spam(m);
  for (size_t i = 0; i < r.probs.size(); i++) {
    size_t k = std::lower_bound(values.begin(), values.end(), r.probs[i]) -
               values.begin();
    (r.junk[i] ? spam : ham)[k]++;
  }
  std::vector<int> spam_below(m + 1), ham_from(m + 1), count_below(m + 1);
  for (size_t i = 0; i < m; i++) {
    spam_below[i + 1] = spam_below[i] + spam[i];
    count_below[i + 1] = count_below[i] + ham[i] + spam[i];
  }
  for (size_t i = m; i-- > 0;) ham_from[i] = ham_from[i + 1] + ham[i];
  size_t a_min = values[0] <= 0 ? 1 : 0;
  size_t b_max = values[m - 1] >= 1 ? m - 1 : m;
  auto cost = [&](size_t a, size_t b) {
    return 10.0 * ham_from[b] + spam_below[a];
  };
  long b0 = -1, a1 = -1;
  for (size_t b = a_min; b <= b_max; b++)
    if (ham_from[b] <= fp_limit) {
      b0 = long(b);
      break;
    }
  for (size_t a = a_min; a <= m; a++)
    if (spam_below[a] <= fn_limit) a1 = long(a);
  size_t a, b;
  if (b0 >= 0 && a1 >= 0) {
    if (a1 <= b0) {
      a = size_t(a1);
      b = size_t(b0);
    } else {
      size_t best = size_t(b0);
      for (size_t k = size_t(b0); k <= std::min(size_t(a1), b_max); k++)
        if (cost(k, k) < cost(best, best)) best = k;
      a = b = best;
    }
  } else {
    fprintf(stderr, "no cut-offs within the limits\n");
    exit(4);
  }
  double lo = b > 0 ? values[b - 1] : 0.0, hi = b < m ? values[b] : 1.0;
  double junk = roundest(lo, hi, b > 0, false);
  double c_lo = a > 0 ? values[a - 1] : 0.0;
  double c_hi = a == b ? junk : a < m ? values[a] : 1.0;
  double clean = roundest(c_lo, c_hi, false, true);
  return {junk, clean};
}

std::string verdicts(const Run &r, Cutoffs c) {
  int fp = 0, fn = 0, unsure = 0;
  for (size_t i = 0; i < r.probs.size(); i++) {
    double p = r.probs[i];
    char v = p >= c.junk ? 'S' : p <= c.clean ? 'H' : 'U';
    if (v == 'U')
      unsure++;
    else if (v == 'S' && !r.junk[i])
      fp++;
    else if (v == 'H' && r.junk[i])
      fn++;
  }
  char buf[64];
  snprintf(buf, sizeof(buf), "%d/%d/%d", fp, fn, unsure);
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: logistic-sim FEATURES [fp=N fn=N threads=N] "
            "VARIANT...\n");
    return 2;
  }
  int fp_limit = 9, fn_limit = 5, threads = 8;
  std::vector<Variant> variants;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("fp=", 0) == 0)
      fp_limit = atoi(a.c_str() + 3);
    else if (a.rfind("fn=", 0) == 0)
      fn_limit = atoi(a.c_str() + 3);
    else if (a.rfind("threads=", 0) == 0)
      threads = atoi(a.c_str() + 8);
    else {
      Variant v;
      if (a != "base" && !parse(a, &v)) {
        fprintf(stderr, "bad variant %s\n", a.c_str());
        return 2;
      }
      if (a == "base") v.name = "base";
      variants.push_back(v);
    }
  }
  std::vector<Message> msgs = load(argv[1]);
  size_t half = msgs.size() / 2;
  std::vector<std::string> lines(variants.size());
  std::mutex mu;
  size_t next = 0;
  auto work = [&] {
    for (;;) {
      size_t k;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next == variants.size()) return;
        k = next++;
      }
      const Variant &v = variants[k];
      Run a, b, ab;
      double mean = 0;
      {
        Model model(v);
        replay(&model, msgs, 0, half, &a);
        replay(&model, msgs, half, msgs.size(), &ab);
        mean = model.mean_buckets();
      }
      {
        Model model(v);
        replay(&model, msgs, half, msgs.size(), &b);
      }
      Cutoffs c = choose(a, fp_limit, fn_limit);
      // LOGISTIC_SIM_DUMP=PATH writes stream B's (from empty) probabilities
      // of the first variant, "index label probability" a line.
      if (const char *dump = getenv("LOGISTIC_SIM_DUMP"); dump && k == 0) {
        if (FILE *f = fopen(dump, "w")) {
          for (size_t i = 0; i < b.probs.size(); i++)
            fprintf(f, "%zu %d %.17g\n", half + i, int(b.junk[i]), b.probs[i]);
          fclose(f);
        }
      }
      // stream A without its first message (logistic-stream.py leaves out
      // what has no probability)
      Run a1;
      a1.probs.assign(a.probs.begin() + 1, a.probs.end());
      a1.junk.assign(a.junk.begin() + 1, a.junk.end());
      char buf[512];
      snprintf(buf, sizeof(buf),
               "%-44s A %.4f (%.4f) B %.4f AB %.4f | cut %.10g %.10g | "
               "A %s B %s AB %s | %.0f buckets",
               v.name.c_str(), 100 * one_minus_auc(a), 100 * one_minus_auc(a1),
               100 * one_minus_auc(b), 100 * one_minus_auc(ab), c.junk, c.clean,
               verdicts(a, c).c_str(), verdicts(b, c).c_str(),
               verdicts(ab, c).c_str(), mean);
      std::lock_guard<std::mutex> lock(mu);
      lines[k] = buf;
      fprintf(stderr, "%s\n", buf);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, threads); t++) pool.emplace_back(work);
  for (std::thread &t : pool) t.join();
  for (const std::string &l : lines) printf("%s\n", l.c_str());
  return 0;
}
