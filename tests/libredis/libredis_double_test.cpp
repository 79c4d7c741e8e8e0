// The libRedis test double, loaded by path like the forwarder loads it, and
// driven through its control functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "libredis_loader.h"

namespace larkway::libredis_test {
namespace {

using namespace std::chrono_literals;

// Every test drives the double loaded from LIBREDIS_DOUBLE_PATH. reset clears counts, configured
// results and last arguments, so each test starts from the same state.
class LibRedisDouble : public ::testing::Test {
 protected:
  const LibRedis& lib = LibRedis::At(LIBREDIS_DOUBLE_PATH);

  void SetUp() override {
    // Stopping here avoids calling through a null function pointer below.
    ASSERT_NE(lib.module, nullptr) << "cannot load " << LIBREDIS_DOUBLE_PATH;
    ASSERT_NE(lib.reset, nullptr);
    lib.reset();
  }

  void TearDown() override {
    // Ends every handle a test left open, then expects no active subscription to remain. The check
    // is guarded by whether the library has a count function.
    for (void* handle : handles_) lib.end(handle);
    if (lib.count) {
      EXPECT_EQ(lib.count("active"), 0);
    }
  }

  // A begun and subscribed handle that hands messages to `collector`.
  void* Subscribe(Collector& collector, const char* channel = "GW_NOTIFY_G") {
    void* handle = nullptr;
    EXPECT_EQ(lib.begin(&handle, "127.0.0.1", 6619, "pwd", 0), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(lib.subscribe(handle, channel, 1, 4096, &collector, &Collector::Callback), 0);
    // Remembered so that TearDown ends it if the test does not.
    handles_.push_back(handle);
    return handle;
  }

  void End(void* handle) {
    EXPECT_EQ(lib.end(handle), 0);
    // Dropped from the list because a second end on the same handle fails (see
    // BadCallsFailWithoutHarm).
    std::erase(handles_, handle);
  }

  // Returns how many active subscriptions the message reached, or -1 for bad arguments.
  int Publish(const std::string& message) { return lib.publish(message.data(), static_cast<int32_t>(message.size())); }

  std::vector<void*> handles_;
};

TEST_F(LibRedisDouble, DeliversPublishedMessagesInOrderToEveryActiveSubscription) {
  Collector first, second;
  void* a = Subscribe(first);
  Subscribe(second);
  // Begun but not subscribed: receives nothing and is not active.
  void* idle = nullptr;
  // Begun but never subscribed, so it does not count as active.
  ASSERT_EQ(lib.begin(&idle, "127.0.0.1", 6619, "", 0), 0);
  EXPECT_EQ(lib.count("active"), 2);

  std::vector<std::string> messages = BinaryMessages();
  for (const std::string& m : messages) EXPECT_EQ(Publish(m), 2);
  // waitIdle returns 1 once every delivery has finished within the timeout in milliseconds, and 0
  // otherwise.
  ASSERT_EQ(lib.waitIdle(10000), 1);
  EXPECT_EQ(first.Messages(), messages);
  EXPECT_EQ(second.Messages(), messages);

  End(a);
  EXPECT_EQ(lib.count("active"), 1);
  EXPECT_EQ(Publish("after"), 1);
  ASSERT_EQ(lib.waitIdle(10000), 1);
  // After End, the first collector receives nothing more.
  EXPECT_EQ(first.Size(), messages.size());
  EXPECT_EQ(second.Messages().back(), "after");

  EXPECT_EQ(lib.end(idle), 0);
}

TEST_F(LibRedisDouble, ManyMessagesKeepTheirOrder) {
  Collector collector;
  Subscribe(collector);
  std::vector<std::string> messages;
  for (int i = 0; i < 20000; ++i) messages.push_back(std::to_string(i));
  for (const std::string& m : messages) Publish(m);
  ASSERT_EQ(lib.waitIdle(30000), 1);
  EXPECT_EQ(collector.Messages(), messages);
}

// setResult makes the named function return the given value. A failed begin sets the handle to
// null, and a failed subscribe leaves nothing active for publish to reach.
TEST_F(LibRedisDouble, ConfiguredResultsAreReturned) {
  lib.setResult("SubscribeBeginEx", 7);
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(lib.begin(&handle, "127.0.0.1", 6619, "pwd", 0), 7);
  EXPECT_EQ(handle, nullptr);

  lib.setResult("SubscribeBeginEx", 0);
  lib.setResult("SubscribeEx", -3);
  Collector collector;
  ASSERT_EQ(lib.begin(&handle, "127.0.0.1", 6619, "pwd", 0), 0);
  EXPECT_EQ(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), -3);
  EXPECT_EQ(lib.count("active"), 0);
  EXPECT_EQ(Publish("lost"), 0);
  EXPECT_EQ(lib.end(handle), 0);

  // Reset forgets the configured results.
  lib.setResult("SubscribeBeginEx", 5);
  // reset restores begin's default result, so Subscribe succeeds again.
  lib.reset();
  Subscribe(collector);
  EXPECT_EQ(lib.count("active"), 1);
}

TEST_F(LibRedisDouble, CountsCallsAndKeepsTheLastArguments) {
  // Every key is empty before any begin or subscribe has run.
  EXPECT_EQ(std::string(lib.lastArguments()), "host= port= password= database= channel= mode= size=");
  lib.init();
  lib.init();
  lib.free();
  Collector collector;
  void* handle = nullptr;
  ASSERT_EQ(lib.begin(&handle, "10.1.2.3", 6619, "7305QXTR_KVSTO_#%+=?~)Pp", 2), 0);
  ASSERT_EQ(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_EQ(std::string(lib.lastArguments()),
            "host=10.1.2.3 port=6619 password=7305QXTR_KVSTO_#%+=?~)Pp database=2 channel=GW_NOTIFY_G mode=1 "
            "size=4096");
  ASSERT_EQ(lib.end(handle), 0);

  struct Expected {
    const char* what;
    int count;
  };
  // count takes a function name, or "active" for live subscriptions, and returns -1 for unknown
  // names.
  for (const Expected& e : {Expected{"Init", 2}, Expected{"Free", 1}, Expected{"SubscribeBeginEx", 1},
                            Expected{"SubscribeEx", 1}, Expected{"SubscribeEnd", 1}, Expected{"active", 0},
                            Expected{"Nonsense", -1}})
    EXPECT_EQ(lib.count(e.what), e.count) << e.what;

  lib.reset();
  for (const char* what : {"Init", "Free", "SubscribeBeginEx", "SubscribeEx", "SubscribeEnd"})
    EXPECT_EQ(lib.count(what), 0) << what;
  EXPECT_EQ(std::string(lib.lastArguments()), "host= port= password= database= channel= mode= size=");
}

// end must block while its handle's callback runs, and no callback may start after end returns.
// The gate holds the first callback, so "two" and "three" are never delivered.
TEST_F(LibRedisDouble, SubscribeEndWaitsForTheCallbackAndNothingFollows) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<int> calls{0};
    std::atomic<bool> endReturned{false};
    std::atomic<int> callsAfterEnd{0};
  } gate;
  // Captures nothing, so it converts to the plain function pointer subscribe takes. Its state
  // arrives through the context pointer.
  auto callback = [](void*, const char*, int32_t, void* context) -> int {
    auto* g = static_cast<Gate*>(context);
    if (g->endReturned.load()) ++g->callsAfterEnd;
    ++g->calls;
    std::unique_lock<std::mutex> l(g->lock);
    g->entered = true;
    g->changed.notify_all();
    g->changed.wait_for(l, 10s, [g] { return g->released; });
    return 1;
  };
  void* handle = nullptr;
  ASSERT_EQ(lib.begin(&handle, "127.0.0.1", 6619, "", 0), 0);
  ASSERT_EQ(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &gate, callback), 0);
  for (const char* m : {"one", "two", "three"}) Publish(m);
  {
    std::unique_lock<std::mutex> l(gate.lock);
    ASSERT_TRUE(gate.changed.wait_for(l, 10s, [&] { return gate.entered; }));
  }
  // The callback is busy: the double is not idle.
  EXPECT_EQ(lib.waitIdle(50), 0);

  std::thread ender([&] {
    EXPECT_EQ(lib.end(handle), 0);
    gate.endReturned = true;
  });
  // Gives an end that does not wait time to return. A slow run can only let this check pass
  // wrongly; it cannot fail it wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gate.endReturned.load()) << "SubscribeEnd returned while its callback was running";
  {
    std::lock_guard<std::mutex> l(gate.lock);
    gate.released = true;
    gate.changed.notify_all();
  }
  ender.join();
  // Publishing after end reaches no subscription.
  EXPECT_EQ(Publish("four"), 0);
  EXPECT_EQ(lib.waitIdle(1000), 1);
  EXPECT_EQ(gate.calls.load(), 1);
  EXPECT_EQ(gate.callsAfterEnd.load(), 0);
}

// An end called from inside its own callback must return 0 without deadlock, and later messages
// must not arrive. endResult starts at 1, so the loop waits up to 10 s for the call to finish.
TEST_F(LibRedisDouble, SubscribeEndFromItsOwnCallback) {
  struct Self {
    const LibRedis* lib;
    void* handle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> endResult{1};
  } self{&lib};
  auto callback = [](void*, const char*, int32_t, void* context) -> int {
    auto* s = static_cast<Self*>(context);
    if (++s->calls == 1) s->endResult = s->lib->end(s->handle);
    return 1;
  };
  ASSERT_EQ(lib.begin(&self.handle, "127.0.0.1", 6619, "", 0), 0);
  ASSERT_EQ(lib.subscribe(self.handle, "GW_NOTIFY_G", 1, 4096, &self, callback), 0);
  for (const char* m : {"one", "two", "three"}) Publish(m);
  ASSERT_EQ(lib.waitIdle(10000), 1);
  for (int i = 0; i < 1000 && self.endResult.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(self.endResult.load(), 0);
  EXPECT_EQ(lib.count("active"), 0);
  EXPECT_EQ(Publish("four"), 0);
  EXPECT_EQ(self.calls.load(), 1);
}

TEST_F(LibRedisDouble, BadCallsFailWithoutHarm) {
  Collector collector;
  void* handle = nullptr;
  int local = 0;
  // A null handle pointer, a foreign pointer, a null channel, a null callback, a second
  // subscription on one handle, null data with a nonzero length and a negative length all fail.
  // Null data with length 0 is delivered as an empty message.
  EXPECT_NE(lib.begin(nullptr, "127.0.0.1", 6619, "", 0), 0);
  ASSERT_EQ(lib.begin(&handle, nullptr, 0, nullptr, -1), 0);  // no network: any server will do
  EXPECT_NE(lib.subscribe(nullptr, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(&local, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(handle, nullptr, 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &collector, nullptr), 0);
  ASSERT_EQ(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), 0)
      << "a second subscription on one handle";
  EXPECT_EQ(lib.count("active"), 1);

  EXPECT_EQ(lib.publish(nullptr, 5), -1);
  EXPECT_EQ(lib.publish("x", -1), -1);
  EXPECT_EQ(lib.publish(nullptr, 0), 1);  // an empty message
  ASSERT_EQ(lib.waitIdle(10000), 1);
  EXPECT_EQ(collector.Messages(), std::vector<std::string>{std::string()});

  lib.setResult("Nonsense", 9);
  lib.setResult(nullptr, 9);
  EXPECT_EQ(lib.count(nullptr), -1);

  EXPECT_EQ(lib.end(handle), 0);
  EXPECT_NE(lib.end(handle), 0) << "a handle that was ended already";
  EXPECT_NE(lib.end(nullptr), 0);
  EXPECT_NE(lib.end(&local), 0);
  // A negative timeout still reports idle when nothing is pending.
  EXPECT_EQ(lib.waitIdle(-5), 1);
}

// A build of the double that lacks the export named in missing.
struct Variant {
  const char* name;
  const char* path;
  const char* missing;
};

// Lets gtest print a variant by its name.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class LibRedisDoubleVariant : public ::testing::TestWithParam<Variant> {};

// Only the missing export is absent. In the NoSubscribeEx variant lib.subscribe is null, so the
// delivery part runs only where that function exists. Each variant keeps counts of its own.
TEST_P(LibRedisDoubleVariant, LacksOneFunctionAndKeepsTheOthers) {
  const Variant& v = GetParam();
  const LibRedis& lib = LibRedis::At(v.path);
  ASSERT_NE(lib.module, nullptr) << "cannot load " << v.path;
  EXPECT_EQ(platform::SharedLibrarySymbol(lib.module, v.missing), nullptr) << v.missing;
  for (const char* name : {"LIBREDIS_Init", "LIBREDIS_Free", "LIBREDIS_SubscribeBeginEx", "LIBREDIS_SubscribeEx",
                           "LIBREDIS_SubscribeEnd", "LIBREDIS_Double_Publish", "LIBREDIS_Double_WaitIdle",
                           "LIBREDIS_Double_SetResult", "LIBREDIS_Double_Count", "LIBREDIS_Double_LastArguments",
                           "LIBREDIS_Double_Reset"})
    if (std::string(name) != v.missing) {
      EXPECT_NE(platform::SharedLibrarySymbol(lib.module, name), nullptr) << name;
    }

  // What is there works, and the variant keeps a state of its own.
  lib.reset();
  void* handle = nullptr;
  ASSERT_EQ(lib.begin(&handle, "127.0.0.1", 6619, "pwd", 0), 0);
  EXPECT_EQ(lib.count("SubscribeBeginEx"), 1);
  if (lib.subscribe) {
    Collector collector;
    ASSERT_EQ(lib.subscribe(handle, "GW_NOTIFY_G", 1, 4096, &collector, &Collector::Callback), 0);
    EXPECT_EQ(lib.publish("hello", 5), 1);
    EXPECT_EQ(lib.waitIdle(10000), 1);
    EXPECT_EQ(collector.Messages(), std::vector<std::string>{"hello"});
  }
  EXPECT_EQ(lib.end(handle), 0);
  EXPECT_EQ(lib.count("active"), 0);
}

// Each instance is named after its variant.
INSTANTIATE_TEST_SUITE_P(Variants, LibRedisDoubleVariant,
                         ::testing::Values(Variant{"NoSubscribeEx", LIBREDIS_DOUBLE_NO_SUBSCRIBE_PATH,
                                                   "LIBREDIS_SubscribeEx"},
                                           Variant{"NoInit", LIBREDIS_DOUBLE_NO_INIT_PATH, "LIBREDIS_Init"}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkway::libredis_test
