// The registry of open connections: admission up to the limit, the one idle longest making room,
// refusal when every one is busy, and a connection's place in the idle line.
#include "server/connection_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using server::ConnectionRegistry;

struct Member final : server::RegisteredConnection {
  void Evict() override {}
  void BeginStop() override {}
};

std::shared_ptr<server::RegisteredConnection> Admit(ConnectionRegistry& registry,
                                                    std::shared_ptr<Member> member,
                                                    ConnectionRegistry::Admission expected) {
  std::shared_ptr<server::RegisteredConnection> evicted;
  EXPECT_EQ(registry.Admit(member, evicted), expected);
  return evicted;
}

TEST(ConnectionRegistry, AtTheLimitTheConnectionIdleLongestMakesRoom) {
  ConnectionRegistry registry(3);
  std::vector<std::shared_ptr<Member>> m;
  for (int i = 0; i < 5; ++i)
    m.push_back(std::make_shared<Member>());
  using A = ConnectionRegistry::Admission;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Admit(registry, m[i], A::kAdmitted), nullptr);
  // m0 starts a call and m1 goes busy and idle again: m2 is now idle longest, then m1.
  EXPECT_TRUE(registry.SetIdle(*m[0], false));
  EXPECT_TRUE(registry.SetIdle(*m[1], false));
  EXPECT_TRUE(registry.SetIdle(*m[1], true));
  EXPECT_EQ(Admit(registry, m[3], A::kAdmitted), m[2]);
  EXPECT_EQ(registry.open(), 3u);
  // The one chosen is closing: it can no longer become busy, and its removal frees nothing more.
  EXPECT_FALSE(registry.SetIdle(*m[2], false));
  registry.Remove(*m[2]);
  EXPECT_EQ(registry.open(), 3u);
  EXPECT_EQ(Admit(registry, m[4], A::kAdmitted), m[1]);
  EXPECT_EQ(registry.All().size(), 4u);  // m1 stays listed (for a stop) until it is removed
}

TEST(ConnectionRegistry, WhenEveryConnectionIsBusyTheNewcomerIsRefused) {
  ConnectionRegistry registry(2);
  auto a = std::make_shared<Member>();
  auto b = std::make_shared<Member>();
  auto c = std::make_shared<Member>();
  using A = ConnectionRegistry::Admission;
  Admit(registry, a, A::kAdmitted);
  Admit(registry, b, A::kAdmitted);
  registry.SetIdle(*a, false);
  registry.SetIdle(*b, false);
  EXPECT_EQ(Admit(registry, c, A::kRefused), nullptr);
  EXPECT_FALSE(registry.SetIdle(*c, true));  // never registered
  registry.Remove(*c);                       // harmless
  EXPECT_EQ(registry.open(), 2u);
  // A closed connection gives its place back.
  registry.Remove(*a);
  EXPECT_EQ(Admit(registry, c, A::kAdmitted), nullptr);
  EXPECT_EQ(registry.idle(), 1u);
}

TEST(ConnectionRegistry, AConnectionGoneByItselfIsNotReturnedForEviction) {
  ConnectionRegistry registry(1);
  auto a = std::make_shared<Member>();
  using A = ConnectionRegistry::Admission;
  Admit(registry, a, A::kAdmitted);
  a.reset();  // going away: its destructor would remove it right after
  auto b = std::make_shared<Member>();
  EXPECT_EQ(Admit(registry, b, A::kAdmitted), nullptr);
  EXPECT_EQ(registry.open(), 1u);
  EXPECT_EQ(registry.All().size(), 1u);
}

}  // namespace
