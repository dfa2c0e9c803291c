// The connection gate's choice of whom to close when every slot is taken, and its share of
// slots per account, on socket pairs: a closed slot's peer reads the end of its stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection_gate.h"

namespace {

using sync_server::ConnectionGate;
using sync_server::ConnectionSlot;
using sync_server::SlotState;
using namespace std::chrono_literals;

// One connection: the gate holds `ours`; `peer` sees whether the gate shut it down.
struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    ::close(ours);
    ::close(peer);
  }
  bool shut_down() const {
    pollfd fd{peer, POLLIN, 0};
    if (::poll(&fd, 1, 0) != 1) return false;
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(SyncServerConnectionGate, WhenFullTheLongestWaitingThatMayGoIsClosed) {
  const auto t0 = ConnectionGate::Clock::now();
  const auto grace = 5s;
  struct Held {
    SlotState state;
    std::chrono::seconds entered;  // after t0
  };
  struct Case {
    const char* name;
    std::vector<Held> held;     // fills the gate
    std::chrono::seconds when;  // the newcomer comes at t0 + when
    int closed;                 // index into `held`, or -1: the newcomer is refused
  };
  // Each slot enters its state in order, as time goes.
  const std::vector<Case> cases = {
      {"an idle one goes at once", {{SlotState::working, 0s}, {SlotState::idle, 1s}}, 1s, 1},
      {"the oldest idle one", {{SlotState::idle, 1s}, {SlotState::idle, 2s}}, 2s, 0},
      {"nothing under way may go", {{SlotState::working, 0s}, {SlotState::working, 0s}}, 60s, -1},
      {"a waiting request is kept for the grace", {{SlotState::waiting, 0s}, {SlotState::working, 0s}}, 4s, -1},
      {"and may go after it", {{SlotState::waiting, 0s}, {SlotState::working, 0s}}, 5s, 0},
      {"the oldest of the waiting ones", {{SlotState::waiting, 1s}, {SlotState::waiting, 3s}}, 9s, 0},
      {"a request waiting longer than an idle one goes first",
       {{SlotState::waiting, 0s}, {SlotState::idle, 2s}},
       6s,
       0},
      {"an idle one older than the waiting one goes first", {{SlotState::idle, 0s}, {SlotState::waiting, 1s}}, 6s, 0},
      {"an idle one before a waiting one within its grace", {{SlotState::waiting, 0s}, {SlotState::idle, 3s}}, 4s, 1},
  };
  for (const auto& c : cases) {
    ConnectionGate gate(c.held.size(), 100, 100, grace);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<ConnectionSlot>> slots;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      pairs.push_back(std::make_unique<Pair>());
      slots.push_back(gate.admit("10.0.0." + std::to_string(i), false, pairs.back()->ours, t0));
      ASSERT_TRUE(slots.back()) << c.name;
      slots.back()->set_state(c.held[i].state, t0 + c.held[i].entered);
    }
    Pair newcomer;
    auto admitted = gate.admit("10.0.1.1", false, newcomer.ours, t0 + c.when);
    EXPECT_EQ(admitted != nullptr, c.closed >= 0) << c.name;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      EXPECT_EQ(pairs[i]->shut_down(), static_cast<int>(i) == c.closed) << c.name << ": slot " << i;
    }
  }
}

TEST(SyncServerConnectionGate, AnAccountHoldsItsShareAndGetsItBack) {
  ConnectionGate gate(100, 100, 2, 5s);
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<ConnectionSlot>> slots;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    slots.push_back(gate.admit("10.0.0." + std::to_string(i), false, pairs.back()->ours));
    ASSERT_TRUE(slots.back());
  }
  EXPECT_TRUE(slots[0]->hold_account("a"));
  EXPECT_TRUE(slots[0]->hold_account("a")) << "a slot holds its account once";
  EXPECT_TRUE(slots[1]->hold_account("a"));
  EXPECT_FALSE(slots[2]->hold_account("a")) << "past the account's share";
  EXPECT_TRUE(slots[2]->hold_account("b")) << "another account is not held back";
  slots[0]->drop_account();
  EXPECT_TRUE(slots[3]->hold_account("a")) << "a dropped place is given back";
  EXPECT_FALSE(slots[0]->hold_account("a"));
  slots[1]->release();
  EXPECT_TRUE(slots[0]->hold_account("a")) << "a released slot gives its place back";
  // A slot that moves to another account leaves the first.
  EXPECT_TRUE(slots[3]->hold_account("b"));
  EXPECT_FALSE(slots[1]->hold_account("c")) << "a released slot holds nothing";
  EXPECT_TRUE(slots[2]->hold_account("a"));
}

}  // namespace
