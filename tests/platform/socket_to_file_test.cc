// Moving a body from a TCP socket into a file while waking only for batches of bytes: whatever
// the sender's pace, every byte that came reaches the file, and only silence ends the move.
#include "platform/socket_to_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace orvanto::platform {
namespace {

using namespace std::chrono_literals;
using orvanto::testing::TempDir;

// A connected pair of loopback TCP sockets: the sender's end and the receiver's.
struct TcpPair {
  int sender = -1;
  int receiver = -1;
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
  }
  ~TcpPair() {
    close_sender();
    if (receiver >= 0) ::close(receiver);
  }
  void close_sender() {
    if (sender >= 0) ::close(sender);
    sender = -1;
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(sender, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
};

std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

std::string file_text(int fd) {
  std::string text;
  char piece[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<std::size_t>(n));
  return text;
}

int socket_low_mark(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, &length);
  return value;
}

// The sender's part of a case: pieces sent with a pause before each.
struct Piece {
  std::chrono::milliseconds pause;
  std::size_t size;
};

TEST(MoveSocketToFile, BytesBelowTheWakeAmountAreNeverHeld) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::uint64_t length;     // the body's declared length
    bool close_after = false;  // the sender then leaves
    bool timed_out = false;
    bool peer_closed = false;
  };
  const Case cases[] = {
      // A small last piece after a pause ends the body at once.
      {"tail_after_pause", {{0ms, 600'000}, {300ms, 1'000}}, 601'000},
      // A sender slower than the wake amount per time-out is not taken for silent.
      {"slow_trickle",
       {{0ms, 4'096}, {150ms, 4'096}, {150ms, 4'096}, {150ms, 4'096}, {150ms, 4'096},
        {150ms, 4'096}, {150ms, 4'096}, {150ms, 4'096}},
       8 * 4'096},
      // Silence after a few bytes ends the move, with those bytes in the file.
      {"silence", {{0ms, 10}}, 100, false, true},
      // So does the sender's early end.
      {"early_end", {{0ms, 5'000}}, 100'000, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int file = ::open((dir.path() / "body").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    TcpPair pair;
    std::string sent;
    std::thread sender([&] {
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        std::this_thread::sleep_for(c.pieces[i].pause);
        std::string piece = pattern(c.pieces[i].size, i);
        pair.send(piece);
        sent += piece;
      }
      if (c.close_after) pair.close_sender();
    });
    SocketToFile move;
    move.socket = pair.receiver;
    move.file = file;
    move.length = c.length;
    move.idle_timeout = 1s;
    move.wake_bytes = 256 * 1024;
    std::uint64_t reported = 0;
    move.on_written = [&](std::uint64_t moved) {
      EXPECT_GT(moved, reported);  // each report is further on
      reported = moved;
    };
    SocketToFileOutcome outcome = move_socket_to_file(move);
    sender.join();
    EXPECT_EQ(outcome.timed_out, c.timed_out);
    EXPECT_EQ(outcome.peer_closed, c.peer_closed);
    EXPECT_FALSE(outcome.read_error);
    EXPECT_FALSE(outcome.write_error);
    EXPECT_EQ(outcome.moved, sent.size());
    EXPECT_EQ(reported, sent.size());
    EXPECT_TRUE(file_text(file) == sent);
    // The connection reads its next request with the usual wake-up again.
    EXPECT_EQ(socket_low_mark(pair.receiver), 1);
    ::close(file);
  }
}

// The move takes exactly the body: what the sender sends after it stays for the connection.
TEST(MoveSocketToFile, BytesAfterTheBodyStayInTheSocket) {
  TempDir dir;
  int file = ::open((dir.path() / "body").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  TcpPair pair;
  std::string body = pattern(3 * 1024 * 1024 + 7, 1);
  std::thread sender([&] { pair.send(body + "GET /next"); });
  SocketToFile move;
  move.socket = pair.receiver;
  move.file = file;
  move.length = body.size();
  move.wake_bytes = 256 * 1024;
  SocketToFileOutcome outcome = move_socket_to_file(move);
  sender.join();
  EXPECT_EQ(outcome.moved, body.size());
  EXPECT_TRUE(file_text(file) == body);
  // What follows arrives in its own time: waited for, however long the machine takes.
  std::string next;
  while (next.size() < 9) {
    pollfd ready{pair.receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    char piece[16];
    ssize_t n = ::recv(pair.receiver, piece, sizeof piece, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    next.append(piece, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(next, "GET /next");
  ::close(file);
}

}  // namespace
}  // namespace orvanto::platform
