// Where and how brenvok keeps what it learned, driven through the built
// program: the data directory, bad files in it, and runs that wait for each
// other or are stopped.
#include <depot.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/e2e-util.h"

namespace {

// Gives the permission bits alone, and 0 when stat fails, so a missing path does not pass for one
// with mode 0700.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// GoogleTest builds a new fixture for each test, so every test has a DataHome of its own and
// nothing learned carries over.
class StorageTest : public testing::Test {
 protected:
  std::string data(const char *name) const {
    return home_.data_dir() + "/" + name;
  }

  DataHome home_;
  const std::string mail_ = fixture("mail/plain.eml");
};

TEST_F(StorageTest, FirstRunLaysOutThePrivateDataDirectory) {
  RunOutput r = home_.run({"-c", mail_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(home_.data_dir()), 0700u);
  // The nine bytes are the signature at the start of a Depot file: seven characters, a newline and
  // a form feed.
  EXPECT_EQ(read_file(data("junk.db")).substr(0, 9), "[depot]\n\f");
  EXPECT_EQ(read_file(data("clean.db")).substr(0, 9), "[depot]\n\f");
  EXPECT_TRUE(g_file_test(data("status.dat").c_str(), G_FILE_TEST_IS_REGULAR));
  EXPECT_TRUE(g_file_test(data("tmp").c_str(), G_FILE_TEST_IS_DIR));
  EXPECT_FALSE(g_file_test(data("status.dat.tmp").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(StorageTest, FreshAccountWithoutUserDataDirectoryWorks) {
  // A second home, because this test removes the directory itself before the real run.
  DataHome account;
  // XDG_DATA_HOME names a directory whose parents do not exist yet.
  std::string nested = account.path() + "/home/u/.local/share";
  RunOutput help = account.run({"-h"});  // the usage text names the place
  EXPECT_NE(help.out.find("Database will be created at " + account.path() +
                          "/Brenvok/*.db\n"),
            std::string::npos);
  // rmdir succeeds only on an empty directory, so this also shows that -h created nothing in it.
  // The next run has to make the home and the data directory inside it.
  ASSERT_EQ(rmdir(account.path().c_str()), 0);
  RunOutput r = account.run({mail_});
  // Status 2 is the uncertain verdict: the databases were just created and hold no words yet.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(g_file_test((account.path() + "/Brenvok/junk.db").c_str(),
                          G_FILE_TEST_IS_REGULAR));
}

TEST_F(StorageTest, JunkDatabaseThatIsNotADepotFileIsNeverOverwritten) {
  // The directory and the false junk.db are made before the first run, so the program meets the
  // file instead of creating its own.
  ASSERT_EQ(g_mkdir_with_parents(home_.data_dir().c_str(), 0700), 0);
  const std::string text = "Dear diary, today I named a file junk.db\n";
  ASSERT_TRUE(
      g_file_set_contents(data("junk.db").c_str(), text.c_str(), -1, nullptr));
  for (const char *mode : {"-t", "-j", "-s"}) {
    SCOPED_TRACE(mode);
    RunOutput r = home_.run({mode, mail_});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Cannot open database: " + data("junk.db") + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ends_with(r.err, "\nDatabase initialization error.\n"))
        << r.err;
    // Read again after each mode, so a mode that changed the file is named by the trace.
    EXPECT_EQ(read_file(data("junk.db")), text);
  }
}

TEST_F(StorageTest, DataDirectoryThatIsAPlainFileFailsAndStaysAsItIs) {
  // The plain file takes the very path of the data directory, so the program can neither create
  // the directory nor use what is there.
  ASSERT_TRUE(
      g_file_set_contents(home_.data_dir().c_str(), "mine", -1, nullptr));
  RunOutput r = home_.run({"-j", mail_});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("Making directory failed: " + home_.data_dir() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ends_with(r.err, "\nDatabase initialization error.\n")) << r.err;
  EXPECT_EQ(read_file(home_.data_dir()), "mine");
}

// A store this user may not open is told as such, with the path, in every
// mode, and is left as it was.
TEST_F(StorageTest, AStoreThisUserMayNotOpenIsToldAsPermissionDenied) {
  // This run creates the databases and status.dat, which the cases below then lock one at a time.
  ASSERT_EQ(home_.run({"-j", mail_}).status, 0);
  // Lets other users pass through the home directory; otherwise a program run as another user
  // would be stopped there and not at the path under test.
  ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
  if (!home_.run_unprivileged())
    GTEST_SKIP() << "runs as root, which no permission stops, and cannot run "
                    "the program as another user";
  const struct {
    std::string forbidden;  // chmod 0
    std::string told;       // the path in the message
    std::string line;
  } cases[] = {
      {data("junk.db"), data("junk.db"), ": permission denied\n"},
      {data("clean.db"), data("clean.db"), ": permission denied\n"},
      {home_.data_dir(), home_.data_dir(), ": permission denied\n"},
      {data("status.dat"), data("status.dat"),
       " cannot be read: permission denied\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.forbidden);
    struct stat st;
    // Keeps the present mode, so that it can be put back before the next case and only one path is
    // forbidden at a time.
    ASSERT_EQ(stat(c.forbidden.c_str(), &st), 0);
    ASSERT_EQ(chmod(c.forbidden.c_str(), 0), 0);
    for (const char *mode : {"-j", "-C", "-t", "-s"}) {
      SCOPED_TRACE(mode);
      RunOutput r = home_.run({mode, mail_});
      EXPECT_EQ(r.status, 127);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(ends_with(
          r.err, c.told + c.line + "Database initialization error.\n"))
          << r.err;
    }
    // The mask drops the file type bits of st_mode and keeps the permission and set-id bits that
    // chmod takes.
    ASSERT_EQ(chmod(c.forbidden.c_str(), st.st_mode & 07777), 0);
  }
  // Once the modes are back, the store opens as ever.
  RunOutput again = home_.run({"-C", mail_});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
}

// Holds junk.db open as a writer, as another brenvok run would.
class HeldDatabase {
 public:
  // Depot locks a file opened as writer exclusively until dpclose. DP_OCREAT makes the file if it
  // is missing, so a test can hold a database that no run has created.
  explicit HeldDatabase(const std::string &file)
      : depot_(dpopen(file.c_str(), DP_OREADER | DP_OWRITER | DP_OCREAT, 0)) {}
  ~HeldDatabase() { release(); }
  bool held() const { return depot_ != nullptr; }
  // Clearing the pointer lets a test release early without the destructor closing the handle a
  // second time.
  void release() {
    if (depot_ != nullptr) dpclose(depot_);
    depot_ = nullptr;
  }

 private:
  DEPOT *depot_;
};

// waitpid with WNOHANG returns 0 while the child runs. If the child has already ended, this call
// collects its status, and a later wait for the same pid finds nothing; go on to finish() only
// after true.
bool still_running(int pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

TEST_F(StorageTest, RunWaitsWhileAnotherHoldsTheDatabase) {
  ASSERT_EQ(home_.run({"-h"}).status, 0);
  ASSERT_EQ(g_mkdir_with_parents(home_.data_dir().c_str(), 0700), 0);
  HeldDatabase other(data("junk.db"));
  ASSERT_TRUE(other.held());
  int pid = home_.start({mail_});
  ASSERT_GT(pid, 0);
  // Gives the program 300 ms to reach the lock; a run that did not wait would normally have ended
  // by then.
  usleep(300 * 1000);
  EXPECT_TRUE(still_running(pid)) << "it must wait for the lock";
  other.release();
  RunOutput r = home_.finish(pid);
  // The run goes on to a normal verdict after the wait: with nothing learned that is uncertain, at
  // 0.5.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out,
            mail_ + ": This mail could not be classified (prob: 0.500000)\n");
}

TEST_F(StorageTest, SigtermWhileWaitingEndsTheRunBySigtermAndBreaksNothing) {
  ASSERT_EQ(g_mkdir_with_parents(home_.data_dir().c_str(), 0700), 0);
  // clean.db is the one held, so junk.db is already open when the signal
  // comes and must be closed properly.
  HeldDatabase other(data("clean.db"));
  ASSERT_TRUE(other.held());
  int pid = home_.start({"-j", mail_});
  ASSERT_GT(pid, 0);
  usleep(300 * 1000);
  // Must end the test on failure: the pid would then already be collected, and neither kill nor
  // finish could be used on it.
  ASSERT_TRUE(still_running(pid));
  kill(pid, SIGTERM);
  RunOutput r = home_.finish(pid);
  // The run has to die of the signal itself, not exit with a status of its own, so that its caller
  // can see why it ended.
  EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ": " << r.err;
  // An interrupted wait must not be reported as a database that could not be opened.
  EXPECT_EQ(r.err.find("Database initialization error."), std::string::npos);
  // Needed before the last run below, which would otherwise wait for clean.db too.
  other.release();

  // Both files open without any repair.
  for (const char *name : {"junk.db", "clean.db"}) {
    // DP_OREADER alone creates no file, so a missing database fails here as well as a damaged one.
    DEPOT *depot = dpopen(data(name).c_str(), DP_OREADER, 0);
    EXPECT_NE(depot, nullptr) << name << ": " << dperrmsg(dpecode);
    if (depot != nullptr) dpclose(depot);
  }
  // Learning the same message again shows that the store can still be written, not just opened.
  RunOutput next = home_.run({"-j", mail_});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.err, "");
}

}  // namespace
