#include "shell/modules/image_decoder_child.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZEVA_DECODER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEVA_DECODER_ASAN 1
#endif
#endif

namespace zeva::shell {
namespace {

// The messages between the program and a decoder child, one packet each, on the child's standard
// input (a socket). A job carries the picture's memory file; a decoded answer, the pixels' one.
struct Job {
  char loader[8];
  uint64_t size;
  uint32_t width, height;  // declared
};
struct Answer {
  uint32_t ok, out_of_memory, width, height;
  char text[496];  // the failure, NUL-ended
};
constexpr int kChildSocket = 0;

bool send_message(int socket, const void* data, size_t size, int fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(size);
}

// One message of exactly `size` bytes and at most one descriptor: its size, 0 when the other end is
// gone, -1 for anything else (a message of another size, more descriptors than one).
ssize_t receive_message(int socket, void* data, size_t size, UniqueFd& fd) {
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  int taken = 0;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i, ++taken) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (taken == 0) fd = UniqueFd(got);
      else ::close(got);
    }
  }
  if (n > 0 && (n != ssize_t(size) || taken > 1 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))) return -1;
  return n;
}

// ------------------------------------------------------------------ the child

void put_text(Answer& a, std::string_view text) {
  const size_t n = std::min(text.size(), sizeof a.text - 1);
  std::memcpy(a.text, text.data(), n);
  a.text[n] = '\0';
}

// A fatal GLib error (among them a failed allocation, which GLib ends the process for) is answered
// before the child ends, so that the program can tell memory from a crash.
void on_fatal_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  Answer a{};
  a.out_of_memory = message && std::strstr(message, "failed to allocate") ? 1 : 0;
  // Nothing allocated: the heap may be what failed.
  std::snprintf(a.text, sizeof a.text, "image: %s", message ? message : "the decoder failed");
  send_message(kChildSocket, &a, sizeof a, -1);
  ::_exit(3);
}

#ifndef ZEVA_DECODER_ASAN
uint64_t address_space_now() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return uint64_t(pages) * uint64_t(::sysconf(_SC_PAGESIZE));
}
#endif

// The processor time of the next picture: the time used so far, rounded up, plus kDecodeCpu; past
// it the kernel sends SIGXCPU, whose default ends the child.
void limit_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  rlimit cpu{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  const rlim_t used = rlim_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1);
  cpu.rlim_cur = std::min<rlim_t>(used + rlim_t(kDecodeCpu.count()), cpu.rlim_max);
  ::setrlimit(RLIMIT_CPU, &cpu);
}

Answer decode_job(Job& job, int in, UniqueFd& out) {
  Answer a{};
  job.loader[sizeof job.loader - 1] = '\0';
  void* bytes = ::mmap(nullptr, job.size, PROT_READ, MAP_PRIVATE, in, 0);
  if (bytes == MAP_FAILED) {
    a.out_of_memory = errno == ENOMEM;
    put_text(a, "image: " + last_os_error("mmap"));
    return a;
  }
  DeclaredPicture picture{job.width, job.height, job.loader, {static_cast<const uint8_t*>(bytes), job.size}};
  auto pb = decode_pixbuf(picture);
  ::munmap(bytes, job.size);
  if (!pb) {
    a.out_of_memory = pb.error().out_of_memory;
    put_text(a, pb.error().text);
    return a;
  }
  a.width = uint32_t(gdk_pixbuf_get_width(pb->get()));
  a.height = uint32_t(gdk_pixbuf_get_height(pb->get()));
  const size_t size = size_t(a.width) * a.height * 4;
  UniqueFd fd(::memfd_create("zeva-pixels", MFD_CLOEXEC));
  void* px = MAP_FAILED;
  if (fd.valid() && ::ftruncate(fd.get(), off_t(size)) == 0)
    px = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (px == MAP_FAILED) {
    a.out_of_memory = errno == ENOMEM;
    put_text(a, "image: " + last_os_error("pixels"));
    return a;
  }
  write_rgba(pb->get(), static_cast<uint8_t*>(px));
  ::munmap(px, size);
  a.ok = 1;
  out = std::move(fd);
  return a;
}

[[noreturn]] void serve() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#ifndef ZEVA_DECODER_ASAN
  const rlim_t space = rlim_t(address_space_now() + kDecodeMemory);
  const rlimit as{space, space};
  ::setrlimit(RLIMIT_AS, &as);
#endif
  g_log_set_handler("GLib", GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), on_fatal_log,
                    nullptr);
  for (;;) {
    Job job{};
    UniqueFd in;
    const ssize_t n = receive_message(kChildSocket, &job, sizeof job, in);
    if (n == 0) ::_exit(0);  // the program is done with this child
    if (n < 0 || !in.valid()) ::_exit(2);
    limit_cpu();
    UniqueFd out;
    Answer a = decode_job(job, in.get(), out);
    in.reset();
    if (!send_message(kChildSocket, &a, sizeof a, out.get())) ::_exit(0);
  }
}

// The child's entry, run before main() and before the program's own static objects are made (glibc
// passes the arguments to every initializer of the executable): a decoder child never becomes the
// program, whatever main() would do first.
[[gnu::constructor(101)]] void decoder_child_entry(int argc, char** argv, char**) {
  if (argc >= 2 && argv && argv[1] && std::strcmp(argv[1], kDecoderChildArgument) == 0) serve();
}

// ------------------------------------------------------------------ the program's side

struct Decoder {
  platform::Child child;
  UniqueFd socket;
};

Result<Decoder> start_decoder() {
  platform::Command c;
  c.program = "/proc/self/exe";  // the running file, even after an update replaced the one on disk
  c.args = {kDecoderChildArgument};
  c.in = platform::Stdio::Socket;
  c.err = platform::Stdio::Inherit;
#ifdef ZEVA_DECODER_ASAN
  // The sanitizer's heap limit stands for the address-space limit; an allocation past it fails as
  // it would under that limit.
  const char* given = std::getenv("ASAN_OPTIONS");
  c.env.emplace_back("ASAN_OPTIONS", std::string(given ? given : "") +
                                         fmt::format(":malloc_limit_mb={}:allocator_may_return_null=1:detect_leaks=0",
                                                     kDecodeMemory >> 20));
#endif
  auto child = platform::spawn(c);
  if (!child) return fail("image: the picture decoder could not start: " + child.error());
  UniqueFd socket = child->take_stdin();
  return Decoder{std::move(child).value(), std::move(socket)};
}

// The children that wait for a picture, at most kWarmDecoders. Never destroyed: the children it
// holds end with the program.
class WarmDecoders {
 public:
  static WarmDecoders& instance() {
    static auto* warm = new WarmDecoders();
    return *warm;
  }
  Result<Decoder> take() {
    {
      std::lock_guard lock(m_);
      while (!idle_.empty()) {
        Decoder d = std::move(idle_.back());
        idle_.pop_back();
        pollfd ended{d.child.pidfd(), POLLIN, 0};
        if (::poll(&ended, 1, 0) == 0) return d;  // one that ended while it waited is not given a picture
      }
    }
    return start_decoder();
  }
  // A child past the warm ones ends once its socket closes.
  void keep(Decoder d) {
    std::lock_guard lock(m_);
    if (idle_.size() < kWarmDecoders) idle_.push_back(std::move(d));
  }

 private:
  std::mutex m_;
  std::vector<Decoder> idle_;
};

void kill_decoder(Decoder d) { platform::end_in_background(std::move(d.child), std::chrono::milliseconds(0)); }

Result<UniqueFd> sealed_copy(std::span<const uint8_t> bytes) {
  UniqueFd fd(::memfd_create("zeva-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail("image: " + last_os_error("memfd_create"));
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("image: " + last_os_error("write"));
    at += size_t(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail("image: " + last_os_error("seal"));
  return fd;
}

std::string ending_text(const platform::ExitStatus& status) {
  if (status.signal() == SIGXCPU)
    return fmt::format("image: decoding the picture used more than its {} s of processor time", kDecodeCpu.count());
  return fmt::format("image: the picture decoder {} without an answer ({})", status.signal() ? "crashed" : "ended",
                     status.text());
}

std::string memory_text() {
  return fmt::format("image: decoding the picture needed more than its {} MiB of memory", kDecodeMemory >> 20);
}

Result<RgbaImage> pixels_of(const Answer& a, const DeclaredPicture& picture, int fd) {
  const uint64_t size = uint64_t(a.width) * a.height * 4;
  struct stat st {};
  if (a.width == 0 || a.height == 0 || uint64_t(a.width) * a.height > uint64_t(picture.width) * picture.height ||
      fd < 0 || ::fstat(fd, &st) != 0 || uint64_t(st.st_size) < size)
    return fail("image: the picture decoder answered pixels that do not match the picture");
  // Copied a window at a time: the memory file's pages mapped here count in this process too, so
  // that only one window of them is mapped beside the copy (and the copy is never filled twice).
  constexpr uint64_t kWindow = 16u << 20;
  RgbaImage img;
  img.width = a.width, img.height = a.height;
  img.rgba.reserve(size);
  for (uint64_t at = 0; at < size; at += kWindow) {
    const size_t n = size_t(std::min(kWindow, size - at));
    void* px = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, off_t(at));
    if (px == MAP_FAILED) return fail("image: " + last_os_error("mmap"));
    const auto* p = static_cast<const uint8_t*>(px);
    img.rgba.insert(img.rgba.end(), p, p + n);
    ::munmap(px, n);
  }
  return img;
}

// The answer of a child that took the job, within the deadline; the child is kept warm only after
// an answer it gave in good order.
Result<RgbaImage> answer_of(Decoder d, const DeclaredPicture& picture) {
  const auto deadline = std::chrono::steady_clock::now() + kDecodeDeadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fds[2] = {{d.socket.get(), POLLIN, 0}, {d.child.pidfd(), POLLIN, 0}};
    const int r = left > 0 ? ::poll(fds, 2, int(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("image: " + last_os_error("poll"));
    if (r == 0) {
      kill_decoder(std::move(d));
      return fail(fmt::format("image: decoding the picture took more than {} s", kDecodeDeadline.count()));
    }
    if (fds[0].revents == 0) break;  // the child ended
    Answer a{};
    UniqueFd pixels;
    if (receive_message(d.socket.get(), &a, sizeof a, pixels) != ssize_t(sizeof a)) break;
    a.text[sizeof a.text - 1] = '\0';
    if (!a.ok && a.out_of_memory) {
      kill_decoder(std::move(d));
      return fail(memory_text());
    }
    Result<RgbaImage> img = a.ok ? pixels_of(a, picture, pixels.get()) : Result<RgbaImage>(fail(a.text));
    WarmDecoders::instance().keep(std::move(d));
    return img;
  }
  // Ended without an answer; its end is near once its socket closed.
  auto status = d.child.wait_for(std::chrono::seconds(1));
  if (!status || !*status) {
    kill_decoder(std::move(d));
    return fail("image: the picture decoder ended without an answer");
  }
  return fail(ending_text(**status));
}

}  // namespace

Result<RgbaImage> decode_in_child(const DeclaredPicture& picture) {
  UniqueFd in = TRY(sealed_copy(picture.bytes));
  Job job{};
  std::strncpy(job.loader, picture.loader, sizeof job.loader - 1);
  job.size = picture.bytes.size();
  job.width = picture.width, job.height = picture.height;
  Decoder d = TRY(WarmDecoders::instance().take());
  if (!send_message(d.socket.get(), &job, sizeof job, in.get())) {
    // A warm child that ended while it waited: the picture goes to a new one.
    kill_decoder(std::move(d));
    d = TRY(start_decoder());
    if (!send_message(d.socket.get(), &job, sizeof job, in.get())) {
      std::string why = last_os_error();
      kill_decoder(std::move(d));
      return fail("image: the picture decoder did not take the picture: " + why);
    }
  }
  return answer_of(std::move(d), picture);
}

}  // namespace zeva::shell
