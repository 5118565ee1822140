#include "base/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace tavlo {
namespace {

constexpr std::string_view kPoisoned = "state poisoned";

// Takes the lock, runs `then` with the guard held, and lets any exception through.
template <class Then>
void hold_and(PoisonableMutex& m, Then then) {
  auto guard = m.lock();
  ASSERT_TRUE(guard.has_value());
  then(*guard);
}

TEST(PoisonableMutexTest, AHolderUnwoundByAnExceptionPoisonsIt) {
  PoisonableMutex m(kPoisoned);
  EXPECT_THROW(hold_and(m, [](auto&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  for (int i = 0; i < 2; ++i) {  // every later lock fails, with the owner's text
    auto again = m.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kPoisoned);
  }
}

TEST(PoisonableMutexTest, OnlyAGuardReleasedByUnwindingPoisons) {
  struct Case {
    const char* what;
    void (*run)(PoisonableMutex&);
  };
  const Case cases[] = {
      {"released normally", [](PoisonableMutex& m) { hold_and(m, [](auto&) {}); }},
      {"unlocked before the throw",
       [](PoisonableMutex& m) {
         try {
           hold_and(m, [](auto& guard) {
             guard.unlock();
             throw std::runtime_error("after unlock");
           });
         } catch (const std::runtime_error&) {
         }
       }},
      {"moved out before the throw",
       [](PoisonableMutex& m) {
         try {
           hold_and(m, [](auto& guard) {
             { auto moved = std::move(guard); }  // released here, normally
             throw std::runtime_error("after move");
           });
         } catch (const std::runtime_error&) {
         }
       }},
      {"taken and released inside a destructor run by unwinding",
       [](PoisonableMutex& m) {
         struct Cleanup {
           PoisonableMutex& m;
           ~Cleanup() { auto guard = m.lock(); }
         };
         try {
           Cleanup cleanup{m};
           throw std::runtime_error("unwinding");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PoisonableMutex m(kPoisoned);
    c.run(m);
    EXPECT_FALSE(m.poisoned());
    EXPECT_TRUE(m.lock().has_value());
  }
}

}  // namespace
}  // namespace tavlo
