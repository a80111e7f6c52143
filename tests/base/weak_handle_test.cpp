/*
 * Checks WeakHandle, which its Owner's WeakFactory hands out and which reads the Owner while it
 * lives and null afterwards. Copies follow the same object, and a handle made empty reads null. A
 * handle reads null already while the owner's other members are being destroyed. A handle carried
 * through another thread and read on the main thread sees the owner as it is at the moment of
 * reading.
 */
#include "base/weak_handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/main_queue.h"

namespace bv {
namespace {

struct Owner;

// Looks through a handle to its owner while the owner's members are destroyed.
struct Probe {
  WeakHandle<Owner> owner;
  bool* sawOwner = nullptr;
  ~Probe() {
    if (sawOwner) *sawOwner = owner.get() != nullptr;
  }
};

// probe is declared before weak, so weak is destroyed first and probe's destructor runs after the
// factory is gone.
struct Owner {
  Probe probe;
  WeakFactory<Owner> weak{this};
};

TEST(WeakHandle, ReadsItsObjectWhileItLivesAndNullAfter) {
  auto owner = std::make_unique<Owner>();
  WeakHandle<Owner> handle = owner->weak.handle();
  WeakHandle<Owner> copy = handle;
  EXPECT_EQ(handle.get(), owner.get());
  owner.reset();
  EXPECT_EQ(handle.get(), nullptr);
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(WeakHandle, MadeEmptyReadsNull) { EXPECT_EQ(WeakHandle<Owner>().get(), nullptr); }

TEST(WeakHandle, ReadsNullWhileTheOtherMembersOfItsOwnerAreDestroyed) {
  // Starts as true, so a false result shows that the destructor wrote it.
  bool sawOwner = true;
  auto owner = std::make_unique<Owner>();
  owner->probe.owner = owner->weak.handle();
  owner->probe.sawOwner = &sawOwner;
  owner.reset();
  EXPECT_FALSE(sawOwner);
}

TEST(WeakHandle, CarriedThroughAnotherThreadIsReadOnTheMainThread) {
  auto owner = std::make_unique<Owner>();
  std::optional<Owner*> seenAlive, seenGone;
  WeakHandle<Owner> handle = owner->weak.handle();
  std::thread([handle, &seenAlive] {
    postToMain([handle, &seenAlive] { seenAlive = handle.get(); });
  }).join();
  ASSERT_TRUE(pumpUntil([&] { return seenAlive.has_value(); }));
  EXPECT_EQ(*seenAlive, owner.get());

  std::thread([handle, &seenGone] {
    postToMain([handle, &seenGone] { seenGone = handle.get(); });
  }).join();
  // The closure was posted while the owner lived, but it runs only when pumped after this reset,
  // so it must read null.
  owner.reset();
  ASSERT_TRUE(pumpUntil([&] { return seenGone.has_value(); }));
  EXPECT_EQ(*seenGone, nullptr);
}

}  // namespace
}  // namespace bv
