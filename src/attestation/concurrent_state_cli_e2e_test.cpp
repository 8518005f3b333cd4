// Commands run at once on one local crafting state, each interleaving
// forced rather than left to chance: the control plane holds a push inside
// its store call, and the preloaded kill-point library pauses an add inside
// its state write, while the other command runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "attestation/cli_test_fixture.h"
#include "harness/command_line.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
using cli_test::Outcome;

using harness::Has;

// True when some process waits for a lock on the file or folder `ino`.
int LockWaiters(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  int n = 0;
  const std::string tail = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line))
    if (Has(line, " -> ") && Has(line, tail)) ++n;
  return n;
}

// Waits until `done` holds, checking every few milliseconds; the harness's
// own time limit on the commands bounds the wait.
template <class Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A command run on a thread of its own.
class Background {
 public:
  template <class F>
  explicit Background(F f)
      : thread_([this, f] {
          Outcome r = f();
          std::lock_guard l(mu_);
          outcome_ = std::move(r);
          done_ = true;
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() {
    std::lock_guard l(mu_);
    return done_;
  }
  Outcome Wait() {
    thread_.join();
    return outcome_;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  Outcome outcome_;
  std::thread thread_;
};

// The store call of every push waits at this gate until it opens.
class StoreGate {
 public:
  explicit StoreGate(fakecp::FakeServer& cp) {
    cp.SetCallGate([this](const fakecp::RecordedCall& call, std::string*) {
      if (call.method != fakecp::kAttestationStore) return grpc::Status::OK;
      std::unique_lock l(mu_);
      ++arrived_;
      cv_.wait(l, [&] { return open_; });
      return grpc::Status::OK;
    });
  }
  int Arrived() {
    std::lock_guard l(mu_);
    return arrived_;
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

class ConcurrentState : public cli_test::CLIFixture {
 protected:
  ino_t FolderInode() {
    struct stat st {};
    EXPECT_EQ(::stat(fs::path(state_).parent_path().c_str(), &st), 0);
    return st.st_ino;
  }
  std::vector<std::string> Push() {
    return {"attestation", "push", "--local-state-path", state_, "--key", Key()};
  }
  std::vector<std::string> AddString(const std::string& name) {
    return {"attestation", "add",     "--local-state-path", state_, "--kind", "STRING", "--name",
            name,          "--value", name + "-value"};
  }
};

TEST_F(ConcurrentState, SecondPushAndLateAddDuringAPushAreRefusedOrIncluded) {
  ASSERT_EQ(Init().code, 0);
  ASSERT_EQ(Exec(AddString("early")).code, 0);
  Key();
  StoreGate gate(*cp_);
  const ino_t folder = FolderInode();

  Background first([&] { return Exec(Push()); });
  ASSERT_TRUE(WaitFor([&] { return gate.Arrived() == 1; }));
  // The second push either reaches the store too or waits for the state.
  Background second([&] { return Exec(Push()); });
  ASSERT_TRUE(
      WaitFor([&] { return gate.Arrived() == 2 || LockWaiters(folder) == 1 || second.Done(); }));
  // The add either ends or waits for the state as well.
  Background late([&] { return Exec(AddString("late")); });
  ASSERT_TRUE(WaitFor([&] { return late.Done() || LockWaiters(folder) >= 2; }));
  gate.Open();

  Outcome r1 = first.Wait(), r2 = second.Wait(), add = late.Wait();
  EXPECT_EQ(r1.code, 0) << r1.err;
  // One run, one attestation.
  ASSERT_EQ(att_->Stored().size(), 1u);
  EXPECT_NE(r2.code, 0) << r2.err;
  EXPECT_TRUE(Has(r2.err, "attestation not yet initialized")) << r2.err;
  // A late add that succeeded is in the attestation or in a state; here the
  // state was gone, so it is refused.
  bool in_attestation = Has(att_->Stored()[0].bundle, "late");
  bool in_state = fs::exists(state_) && Has(ReadFile(state_), "late-value");
  EXPECT_TRUE(add.code != 0 || in_attestation || in_state) << add.err;
  EXPECT_TRUE(Has(att_->Stored()[0].bundle, "early") || add.code != 0);
}

TEST_F(ConcurrentState, ResetDuringAnAddIsNeverUndone) {
  ASSERT_EQ(Init().code, 0);
  ASSERT_EQ(Exec(AddString("first")).code, 0);
  // Learn the number of file-system changes of an add on a copy of the state.
  std::string copy = cli_.Path("copy.json");
  fs::copy_file(state_, copy);
  std::string count_file = cli_.Path("count");
  const std::string preload = std::string("LD_PRELOAD=") + QB_KILLPOINT_LIBRARY;
  Outcome counted = Exec({"attestation", "add", "--local-state-path", copy, "--kind", "STRING",
                          "--name", "second", "--value", "second-value"},
                         {preload, "QB_KILL_COUNT=" + count_file});
  ASSERT_EQ(counted.code, 0) << counted.err;
  long changes = std::stol(ReadFile(count_file));
  ASSERT_GE(changes, 3);

  // Paused after syncing its new state and before renaming it into place,
  // the add has already checked that the state is the one it read.
  std::string marker = cli_.Path("paused");
  const ino_t folder = FolderInode();
  Background add([&] {
    return Exec(AddString("second"),
                {preload, "QB_PAUSE_AT=" + std::to_string(changes - 1), "QB_PAUSE_FILE=" + marker});
  });
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) || add.Done(); }));
  ASSERT_TRUE(fs::exists(marker)) << add.Wait().err;
  Background reset([&] {
    return Exec(
        {"attestation", "reset", "--local-state-path", state_, "--trigger", "cancellation"});
  });
  ASSERT_TRUE(WaitFor([&] { return reset.Done() || LockWaiters(folder) == 1; }));
  fs::remove(marker);

  Outcome a = add.Wait(), r = reset.Wait();
  // The add's material went into the state; whatever the add says after
  // its write (its summary reads the state again) is its own affair.
  EXPECT_TRUE(Has(a.err, "material(s) added")) << a.err;
  EXPECT_EQ(r.code, 0) << r.err;
  // The reset came last: no state, with or without the add's material.
  EXPECT_FALSE(fs::exists(state_)) << ReadFile(state_);
}

}  // namespace
}  // namespace qb::attestation
