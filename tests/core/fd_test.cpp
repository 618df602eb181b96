/*
 * Checks, on real pipes, sockets and files, that a descriptor has one owner and that failed calls
 * come back as values. The far end of each pair is the witness: its reads show when the near end
 * closed and how much arrived.
 */
#include "core/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/test_support.hpp"

using namespace zeva;

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  UniqueFd r(raw[0]);
  {
    UniqueFd w(raw[1]);
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(moved.get(), raw[1]);
  }
  // The writer is closed: the reader sees end of file.
  char c;
  EXPECT_EQ(::read(r.get(), &c, 1), 0);
  // release gives the descriptor up without closing it, so the close below succeeds; a second
  // close would return -1.
  const int given = r.release();
  EXPECT_FALSE(r.valid());
  EXPECT_EQ(::close(given), 0);
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndReportsAClosedPeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  const std::string big(4 << 20, 'x');  // more than a socket buffer: several partial sends
  std::string got;
  // The reader has to run alongside write_all: 4 MiB does not fit the socket buffer, so the writer
  // depends on someone draining it.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(b.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ASSERT_TRUE(write_all(a.get(), big));
  // Closing a ends the reader's loop with a read of 0; joining first would wait forever.
  a.reset();
  reader.join();
  EXPECT_EQ(got.size(), big.size());

  // Writing to a socket whose peer is gone is an error value (EPIPE), not a SIGPIPE.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd c(sv[0]);
  ::close(sv[1]);
  auto r = write_all(c.get(), std::string_view("abc"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("send: "), std::string::npos);
  EXPECT_NE(r.error().find("(os error 32)"), std::string::npos);
}

TEST(OpenFd, NamesTheCallOnError) {
  test::TempDir d;
  auto r = open_fd((d.path() / "missing").c_str(), O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open: No such file or directory (os error 2)");
  auto ok = open_fd((d.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(ok);
  // O_CLOEXEC was not among the flags passed, so open_fd adds it.
  EXPECT_TRUE(::fcntl(ok->get(), F_GETFD) & FD_CLOEXEC);
}
