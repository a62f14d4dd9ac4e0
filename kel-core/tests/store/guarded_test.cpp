/*
 * `Guarded<T>` hands out read and write guards. An exception escaping while a write guard is held
 * poisons it for good, so every later `read` or `write` throws `InternalFault`; an exception under
 * a read guard leaves it usable.
 */
#include <gtest/gtest.h>

#include "store/guarded.hpp"

using namespace kel;

TEST(Guarded, FaultUnderWriteLockPoisonsItForGood) {
    Guarded<int> g;
    *g.write() = 1;
    EXPECT_THROW(
        {
            auto w = g.write();
            *w = 2;
            throw InternalFault("SlotMap is full");
        },
        InternalFault);
    EXPECT_TRUE(g.poisoned());
    for (int i = 0; i < 2; ++i) {
        try {
            g.read();
            FAIL() << "poisoned lock was acquired";
        } catch (const InternalFault& e) {
            // Only the message's prefix is checked: `rfind` at position 0 matches the start.
            EXPECT_EQ(std::string(e.what()).rfind("called `Result::unwrap()` on an `Err` value", 0), 0u);
        }
        EXPECT_THROW(g.write(), InternalFault);
    }
}

TEST(Guarded, FaultUnderReadLockLeavesItUsable) {
    Guarded<int> g;
    EXPECT_THROW(
        {
            auto r = g.read();
            throw InternalFault("boom");
        },
        InternalFault);
    EXPECT_FALSE(g.poisoned());
    *g.write() = 3;
    EXPECT_EQ(*g.read(), 3);
}
