// Runs on a machine where things go wrong: a data directory that cannot be
// written, a tmp folder that is not a folder, a relative XDG_DATA_HOME, a
// full disk. A run that exits 0 has every message on disk; a message that
// fails ends the run with 127 and leaves the store as it was before it.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

// Mount points made by a test, taken down last made first when it ends,
// whether it passed or not.
class Mounts {
 public:
  ~Mounts() { clear(); }
  // Takes every mount point down now.
  void clear() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
    points_.clear();
  }
  // Binds from onto to; false when the system does not allow it.
  bool bind(const std::string &from, const std::string &to) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    points_.push_back(to);
    return true;
  }
  bool read_only(const std::string &point) {
    return mount(nullptr, point.c_str(), nullptr,
                 MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  bool tmpfs(const std::string &point, const std::string &options) {
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return false;
    points_.push_back(point);
    return true;
  }

 private:
  std::vector<std::string> points_;
};

// Fills the file system of dir with dir/filler, then gives room bytes of
// it back.
void fill_disk_but(const std::string &dir, off_t room) {
  std::string filler = dir + "/filler";
  FILE *fp = fopen(filler.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  const std::string block(4096, 'x');
  while (fwrite(block.data(), 1, block.size(), fp) == block.size() &&
         fflush(fp) == 0) {
  }
  fclose(fp);
  struct stat st;
  ASSERT_EQ(stat(filler.c_str(), &st), 0);
  ASSERT_EQ(truncate(filler.c_str(), std::max<off_t>(0, st.st_size - room)), 0);
}

// Whatever the store holds, as a user can see it: status.dat byte for byte
// and the full token listing of the status report.
struct Store {
  std::string status;
  std::string listing;
  bool operator==(const Store &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Store &s) {
  return os << "status.dat:\n" << s.status << "listing:\n" << s.listing;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    n++;
  return n;
}

// The number from the status report's line "<key>: <n>".
int counter(const std::string &report, const std::string &key) {
  size_t at = report.find("\n" + key + ": ");
  if (at == std::string::npos) return -1;
  return atoi(report.c_str() + at + key.size() + 3);
}

class FailureTest : public testing::Test {
 protected:
  std::string data(const char *name) const {
    return home_.data_dir() + "/" + name;
  }

  Store store(const std::string &xdg = "") const {
    Store s;
    std::string dir = xdg.empty() ? home_.data_dir() : xdg + "/Brenvok";
    s.status = read_file(dir + "/status.dat");
    RunOutput r = xdg.empty()
                      ? home_.run({"-s", "-v"})
                      : home_.run_with({"-s", "-v"}, {{"XDG_DATA_HOME", xdg}});
    EXPECT_EQ(r.status, 0) << r.err;
    s.listing = r.out;
    return s;
  }

  // A message whose only words are its Subject "offer" and words unique to
  // it, 300 of them: letters only, so the word separation keeps them whole.
  std::string write_message(int i, const std::string &dir) const {
    std::string text = "Subject: offer\n\n";
    for (int j = 0; j < 300; j++) {
      text += 'q';
      for (int n = i * 1000 + j;; n /= 26) {
        text += static_cast<char>('a' + n % 26);
        if (n < 26) break;
      }
      text += ' ';
    }
    text += '\n';
    std::string path = dir + "/" + std::to_string(i) + ".eml";
    g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
    return path;
  }

  // Learns junk.eml as junk and clean.eml as clean, so that a classification
  // of junk.eml could only go wrong by losing its body.
  void learn_both() {
    ASSERT_EQ(home_.run({"-j", junk_}).status, 0);
    ASSERT_EQ(home_.run({"-c", clean_}).status, 0);
  }

  DataHome home_;
  const std::string junk_ = fixture("mail/base64.eml");
  const std::string clean_ = fixture("mail/plain.eml");
};

TEST_F(FailureTest,
       DataDirectoryThatBecomesReadOnlyFailsTheLearnAndKeepsTheStore) {
  learn_both();
  Store before = store();

  Mounts mounts;
  std::string expected_error;
  if (geteuid() == 0) {
    // Root writes anywhere a mode forbids: make the directory itself
    // read-only while the files in it and tmp/ stay writable, as a mode of
    // 0500 on the directory would.
    std::string view = home_.path() + "/view";
    ASSERT_EQ(g_mkdir(view.c_str(), 0700), 0);
    if (!mounts.bind(home_.data_dir(), view))
      GTEST_SKIP() << "this system does not allow bind mounts";
    ASSERT_TRUE(mounts.bind(home_.data_dir(), home_.data_dir()));
    ASSERT_TRUE(mounts.read_only(home_.data_dir()));
    for (const char *name : {"junk.db", "clean.db", "tmp"})
      ASSERT_TRUE(mounts.bind(view + "/" + name, data(name)));
    expected_error = "journal: Read-only file system\n";
  } else {
    ASSERT_EQ(chmod(home_.data_dir().c_str(), 0500), 0);
    expected_error = "journal: Permission denied\n";
  }

  RunOutput r = home_.run({"-j", clean_, junk_});
  chmod(home_.data_dir().c_str(), 0700);
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, expected_error + clean_ + ": Error on learning mail\n");
  EXPECT_EQ(r.out, "");
  mounts.clear();
  EXPECT_EQ(store(), before);
  EXPECT_FALSE(g_file_test(data("status.dat.tmp").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(FailureTest,
       StatusFileThatCannotBeRewrittenFailsTheLearnAndKeepsTheStore) {
  static const struct {
    const char *what;
    void (*plant)(const std::string &tmp_path);
    const char *error;
  } cases[] = {
      {"a directory",
       [](const std::string &p) {
         g_mkdir(p.c_str(), 0700);
         g_file_set_contents((p + "/x").c_str(), "", 0, nullptr);
       },
       "fopen: Is a directory\n"},
  };
  learn_both();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Store before = store();
    std::string tmp_path = data("status.dat.tmp");
    c.plant(tmp_path);
    for (const char *mode : {"-j", "-C"}) {
      SCOPED_TRACE(mode);
      RunOutput r = home_.run({mode, junk_, clean_});
      EXPECT_EQ(r.status, 127);
      EXPECT_EQ(r.err, c.error + junk_ + ": Error on learning mail\n");
      EXPECT_EQ(store(), before);
    }
    ScopedTempDir::remove_tree(tmp_path);
    g_unlink(tmp_path.c_str());
    // Once the name is free again, learning works as ever.
    EXPECT_EQ(home_.run({"-j", junk_}).status, 0);
  }
}

// What a writer killed before its rename left under status.dat.tmp is no
// one's: the next writer of either program removes it, and a link there is
// removed, never followed.
TEST_F(FailureTest, StaleTemporaryStatusFileIsRemovedByTheNextWriter) {
  learn_both();
  const std::string target = home_.path() + "/precious";
  static const struct {
    const char *what;
    void (*plant)(const std::string &tmp_path, const std::string &target);
  } cases[] = {
      {"a half-written file",
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(
             g_file_set_contents(p.c_str(), "version=1\njunk_wo", -1, nullptr));
       }},
      {"a link to a file",
       [](const std::string &p, const std::string &target) {
         ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
       }},
      {"a dangling link",
       [](const std::string &p, const std::string &) {
         ASSERT_EQ(symlink("/nonexistent/brenvok", p.c_str()), 0);
       }},
  };
  const std::vector<std::string> writers[] = {
      {BRENVOK_PROGRAM, "-j", junk_},
      {BRENVOK_MAIL_PROGRAM, "-q", "learn", "--clean", "--force", clean_},
  };
  for (const auto &c : cases) {
    for (const auto &w : writers) {
      SCOPED_TRACE(std::string(c.what) + ", " + w[0]);
      ASSERT_TRUE(g_file_set_contents(target.c_str(), "keep me", -1, nullptr));
      const std::string tmp_path = data("status.dat.tmp");
      ASSERT_NO_FATAL_FAILURE(c.plant(tmp_path, target));
      int learned = counter(home_.run({"-s"}).out, "junk_learned_num") +
                    counter(home_.run({"-s"}).out, "nojunk_learned_num");
      std::vector<std::string> args(w.begin() + 1, w.end());
      RunOutput r =
          w[0] == BRENVOK_PROGRAM ? home_.run(args) : home_.run_mail(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      struct stat st;
      EXPECT_NE(lstat(tmp_path.c_str(), &st), 0) << "it is gone";
      EXPECT_EQ(read_file(target), "keep me");
      std::string report = home_.run({"-s"}).out;
      EXPECT_EQ(counter(report, "junk_learned_num") +
                    counter(report, "nojunk_learned_num"),
                learned + 1);
      g_unlink(tmp_path.c_str());
    }
  }
}

// Message texts are worked on in memory, so a tmp folder that cannot be used
// changes nothing.
TEST_F(FailureTest,
       TmpFolderThatIsNotAFolderStopsNeitherLearningNorClassifying) {
  static const struct {
    const char *what;
    bool link;
  } cases[] = {
      {"a plain file", false},
      {"a dangling link", true},
  };
  learn_both();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string verdicts = home_.run({"-t", clean_, junk_}).out;
    ASSERT_TRUE(contains(verdicts, "This is a junk mail"));
    Store before = store();
    std::string tmp = data("tmp");
    ScopedTempDir::remove_tree(tmp);
    if (c.link) {
      ASSERT_EQ(symlink((tmp + "-gone").c_str(), tmp.c_str()), 0);
    } else {
      ASSERT_TRUE(
          g_file_set_contents(tmp.c_str(), "not a folder", -1, nullptr));
    }

    RunOutput test = home_.run({"-t", clean_, junk_});
    EXPECT_EQ(test.status, 0);
    EXPECT_EQ(test.out, verdicts);
    EXPECT_EQ(test.err, "");

    RunOutput learn = home_.run({"-j", junk_, clean_});
    EXPECT_EQ(learn.status, 0);
    EXPECT_EQ(learn.err, "");
    EXPECT_NE(store(), before);

    g_unlink(tmp.c_str());
    ASSERT_EQ(g_mkdir(tmp.c_str(), 0700), 0);
  }
}

TEST_F(FailureTest, ABatchLearnedWithStandardErrorClosedIsLearnedWhole) {
  // A caller that closes descriptor 2 (2>&-) must not have a database
  // opened on it, where warnings and the batch's held-back reports would go.
  std::string dir = home_.path() + "/closed-stderr";
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
  std::string files;
  for (int i = 0; i < 150; i++) files += " '" + write_message(i, dir) + "'";
  std::string command = "XDG_DATA_HOME='" + home_.path() + "' '" +
                        BRENVOK_PROGRAM + "' -j" + files + " 2>&-";
  EXPECT_EQ(system(command.c_str()), 0);
  Store after = store();
  EXPECT_EQ(counter(after.listing, "junk_learned_num"), 150);
  EXPECT_TRUE(contains(after.listing, "\nSubject*offer: 150\n"))
      << after.listing.substr(0, 400);
}

TEST_F(FailureTest, RelativeOrEmptyXdgDataHomeIsIgnoredForTheHomeDefault) {
  for (const char *xdg : {"rel", ""}) {
    SCOPED_TRACE(std::string("XDG_DATA_HOME=") + xdg);
    std::string home = home_.path() + "/home" + (*xdg ? "-rel" : "-empty");
    std::string work = home_.path() + "/work" + (*xdg ? "-rel" : "-empty");
    ASSERT_EQ(g_mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir(work.c_str(), 0700), 0);
    std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_DATA_HOME", xdg}, {"HOME", home}};

    RunOutput r = home_.run_with({"-j", clean_}, env, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string dir = home + "/.local/share/Brenvok";
    EXPECT_TRUE(
        g_file_test((dir + "/junk.db").c_str(), G_FILE_TEST_IS_REGULAR));
    EXPECT_TRUE(g_file_test((dir + "/tmp").c_str(), G_FILE_TEST_IS_DIR));
    // Nothing was made where the program happened to run.
    GDir *listing = g_dir_open(work.c_str(), 0, nullptr);
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(g_dir_read_name(listing), nullptr);
    g_dir_close(listing);

    RunOutput s = home_.run_with({"-s", "-v"}, env, work);
    EXPECT_TRUE(contains(s.out, "\nlunch: 1\n")) << "the body is learned\n"
                                                 << s.out;
    EXPECT_TRUE(contains(s.out, "\nSubject*Lunch: 1\n")) << s.out;
    EXPECT_EQ(counter(s.out, "junk_learned_num"), 1);
  }
}

// brenvok-mail learning corpus mail one message a run, junk and clean in
// turn, until the disk is full: a run that fails takes back what it wrote,
// so the databases never hold tokens status.dat does not count.
TEST_F(FailureTest, FullDiskLeavesNoTokensThatStatusDatDoesNotCount) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a full disk needs a small tmpfs, which only root mounts";
  std::string disk = home_.path() + "/disk";
  ASSERT_EQ(g_mkdir(disk.c_str(), 0700), 0);
  Mounts mounts;
  // Room for the logistic model (8 MiB, taken when it is made) as well.
  if (!mounts.tmpfs(disk, "size=12m"))
    GTEST_SKIP() << "this system does not allow mounting a tmpfs";
  std::vector<std::string> messages = eml_files_in(fixture("corpus/junk"));
  for (const std::string &m : eml_files_in(fixture("corpus/clean")))
    messages.push_back(m);
  ASSERT_EQ(messages.size(), 80u);
  const std::string store = disk + "/store";
  auto mail = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-D", store});
    return home_.run_mail(args);
  };
  ASSERT_EQ(mail({"-q", "learn", "--junk", messages[0]}).status, 0);
  // Fill the disk, then give back a little, so that some learning fits.
  ASSERT_NO_FATAL_FAILURE(fill_disk_but(disk, 96 * 1024));

  int learned = 0, failed = 0;
  for (size_t i = 1; i < 80; i++) {
    // Junk and clean in turn.
    size_t m = (i % 2 == 1) ? i / 2 + 1 : 40 + i / 2;
    SCOPED_TRACE(messages[m]);
    std::string before = mail({"dump"}).out;
    RunOutput r =
        mail({"-q", "learn", m < 40 ? "--junk" : "--clean", messages[m]});
    RunOutput check = mail({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    if (r.status == 0) {
      learned++;
    } else {
      failed++;
      EXPECT_EQ(mail({"dump"}).out, before) << "a failed run changed the store";
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(learned, 0) << "the disk was full from the start";
  EXPECT_GT(failed, 0) << "the disk never filled up";
}

TEST_F(FailureTest,
       FullDiskEndsTheBatchAtTheFirstFailingMessageAndHealsOnceFreed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a full disk needs a small tmpfs, which only root mounts";
  std::string disk = home_.path() + "/disk";
  std::string mail = home_.path() + "/mail";
  ASSERT_EQ(g_mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(g_mkdir(mail.c_str(), 0700), 0);
  Mounts mounts;
  if (!mounts.tmpfs(disk, "size=2m"))
    GTEST_SKIP() << "this system does not allow mounting a tmpfs";
  std::vector<std::string> messages;
  for (int i = 0; i < 100; i++) messages.push_back(write_message(i, mail));
  auto learn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "-j");
    return home_.run_with(args, {{"XDG_DATA_HOME", disk}});
  };
  ASSERT_EQ(learn({messages[0]}).status, 0);

  // Fill the disk, then give back a little, so that some learning still fits.
  ASSERT_NO_FATAL_FAILURE(fill_disk_but(disk, 160 * 1024));
  const std::string filler = disk + "/filler";

  constexpr int kBatch = 5;
  int next = 1;
  int whole_runs = 0;
  bool failed = false;
  while (!failed && next + kBatch <= static_cast<int>(messages.size())) {
    Store before = store(disk);
    std::vector<std::string> batch(messages.begin() + next,
                                   messages.begin() + next + kBatch);
    RunOutput r = learn(batch);
    Store after = store(disk);
    int learned = counter(after.listing, "junk_learned_num") -
                  counter(before.listing, "junk_learned_num");
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(learned, kBatch) << "a run that exits 0 counted them all";
      whole_runs++;
    } else {
      failed = true;
      EXPECT_EQ(r.status, 127);
      EXPECT_EQ(count_of(r.err, ": Error on learning mail\n"), 1) << r.err;
      // The failing message is the one after those counted, and the run
      // stopped there.
      ASSERT_GE(learned, 0);
      ASSERT_LT(learned, kBatch);
      EXPECT_TRUE(
          contains(r.err, batch[learned] + ": Error on learning mail\n"))
          << r.err;
      EXPECT_EQ(counter(after.listing, "junk_words") -
                    counter(before.listing, "junk_words"),
                learned * 301);
      // Each counted message added its 300 words; the failed one none.
      EXPECT_EQ(
          count_of(after.listing, ": 1\n") - count_of(before.listing, ": 1\n"),
          learned * 300);
    }
    next += kBatch;
  }
  ASSERT_TRUE(failed) << "the disk never filled up";
  EXPECT_GT(whole_runs, 0) << "the disk was full from the start";

  // Once there is room again, the very next run opens the databases.
  ASSERT_EQ(g_unlink(filler.c_str()), 0);
  Store before = store(disk);
  RunOutput r = learn({messages[next]});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.err, "Cannot open database")) << r.err;
  EXPECT_EQ(counter(store(disk).listing, "junk_learned_num"),
            counter(before.listing, "junk_learned_num") + 1);
}

}  // namespace
