/*
 * Runs the JSON-RPC server over real file descriptors and compares what it writes byte for byte.
 * Most server tests go through serve(), which puts the input in a memory file, runs a fresh server
 * until that input ends and reads the output back. The handler is built from null pointers, so the
 * requests name methods that are answered with "Method not found". The notification test uses
 * pipes and a thread instead, because it must act while the server is still running. The forwarder
 * tests use no server: they fill an event channel and watch the notification channel, and the
 * order in which the channels are closed decides when the loops end.
 */
#include "rpc/server.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "rpc/pty_forwarder.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

std::shared_ptr<const RpcHandler> shared_bare_handler() {
  return std::make_shared<const RpcHandler>(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// An in-memory file holding `content`, positioned at its start.
int memory_file(std::string_view content) {
  // The file has no name in the file system and disappears with its last descriptor, so the caller
  // must close what is returned.
  int fd = ::memfd_create("server-test", 0);
  EXPECT_GE(fd, 0);
  // The write has to take everything at once, even several megabytes. It leaves the offset at the
  // end, and without the rewind that follows the server would see an empty input.
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first because writing moved the shared offset to the end. Only the n bytes just read are
// appended, since the buffer is not terminated and its tail may hold older data.
std::string read_memory_file(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

// Runs a server over `input` and returns everything it wrote to its output.
std::string serve(std::string_view input) {
  // A new server for each input, because a server can be run only once.
  RpcServer server(shared_bare_handler());
  int in = memory_file(input);
  int out = memory_file("");
  // The output is read as soon as run returns, so by then every answer must have been written.
  EXPECT_TRUE(server.run(in, out));
  std::string written = read_memory_file(out);
  ::close(in);
  ::close(out);
  return written;
}

// The id is inserted as raw JSON text: "1" gives the number 1 and "null" gives null, the answer to
// a request that has no id.
std::string not_found(std::string_view method, std::string_view id) {
  return std::string(
             R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"RPC error: -32601 - Method not found: )") +
         std::string(method) + R"("},"id":)" + std::string(id) + "}\n";
}

TEST(RpcServer, FramesLinesAndAnswersEachRequestOnceInOrder) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  const std::string parse_error_hello =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null})"
      "\n";
  // The column is the 1-based byte position where the bad sequence starts. In {"id":" there are
  // seven bytes, so a character cut short right after them is reported at column 8.
  const auto not_utf8 = [](int column) {
    return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: not valid UTF-8 at line 1 column )" +
           std::to_string(column) +
           R"("},"id":null})"
           "\n";
  };
  // Columns count from the start of the line as received: two blanks and the eight bytes of
  // {"id":1} give column 10. The white-space case includes U+00A0 and U+3000, which are skipped
  // like ASCII blanks. A lone \x85 is not skipped, because without its lead byte it is not UTF-8.
  const Case cases[] = {
      {"two requests in one write, CRLF",
       "{\"jsonrpc\":\"2.0\",\"method\":\"a\",\"id\":1}\r\n{\"jsonrpc\":\"2.0\",\"method\":\"b\","
       "\"id\":2}\r\n",
       not_found("a", "1") + not_found("b", "2")},
      {"blank and white-space lines are skipped", "\n   \n\t\r\n\xc2\xa0\xe3\x80\x80\n", ""},
      {"last line without a newline counts", "{\"jsonrpc\":\"2.0\",\"method\":\"x\"}",
       not_found("x", "null")},
      {"a parse error does not stop the loop",
       "hello\n{\"jsonrpc\":\"2.0\",\"method\":\"y\",\"id\":3}\n",
       parse_error_hello + not_found("y", "3")},
      {"a text over two lines is two parse errors", "{\"jsonrpc\":\n\"2.0\"}\n",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 11"},"id":null})"
       "\n"
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: string \"2.0\", expected struct JsonRpcRequest at line 1 column 5"},"id":null})"
       "\n"},
      {"leading blanks count in columns", "  {\"id\":1}\n",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `jsonrpc` at line 1 column 10"},"id":null})"
       "\n"},
      {"a line that is not UTF-8 is answered and the next one is read",
       "{\"jsonrpc\":\"2.0\",\"method\":\"a\",\"id\":1}\n\xff\n{\"jsonrpc\":\"2.0\",\"method\":"
       "\"b\",\"id\":2}\n",
       not_found("a", "1") + not_utf8(1) + not_found("b", "2")},
      {"an overlong encoding is not UTF-8", "\"\xc0\xaf\"\nhello\n",
       not_utf8(2) + parse_error_hello},
      {"nor is a cut character, nor a lone one amid blanks", "{\"id\":\"\xe2\x82\"}\n \x85\n",
       not_utf8(8) + not_utf8(2)},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.input), c.output) << c.name;
}

TEST(RpcServer, ReadsALineMuchLongerThanItsReadBuffer) {
  const std::string big(3 * 1024 * 1024, 'x');
  const std::string line =
      R"({"jsonrpc":"2.0","method":"m","params":{"data":")" + big + R"("},"id":5})";
  // The same line is sent twice, once ended by a newline and once by the end of input, so both
  // ways of finishing a long line are covered.
  EXPECT_EQ(serve(line + "\n" + line), not_found("m", "5") + not_found("m", "5"));
}

// A long line is taken out of the read buffer before it is answered; whatever it holds, and
// whatever follows it in the same read, it is answered as any line is.
TEST(RpcServer, AnswersLongLinesAsItAnswersAnyLine) {
  const auto request = [](std::size_t data, std::string_view id) {
    return R"({"jsonrpc":"2.0","method":"m","params":{"data":")" + std::string(data, 'x') +
           R"("},"id":)" + std::string(id) + "}";
  };
  // A request line of exactly `bytes` bytes.
  const auto sized = [&](std::size_t bytes, std::string_view id) {
    // request(0, id) gives the length of everything but the padding: 58 bytes for a one-digit id,
    // so a 65536-byte line gets 65478 x's. bytes must not be smaller than that fixed part, or the
    // unsigned subtraction wraps.
    return request(bytes - request(0, id).size(), id);
  };
  const std::string short_request = R"({"jsonrpc":"2.0","method":"s","id":2})";
  // Lines around the length from which a line is taken out, each with its terminator.
  const std::vector<std::string> lines = {
      request(65 * 1024, "1") + "\r\n",
      short_request + "\n",
      std::string(70 * 1024, ' ') + "\n",
      request(70 * 1024, "3") + "\xff\n",
      R"({"jsonrpc":"2.0","method":"m","params":")" + std::string(70 * 1024, 'y') + "\n",
      sized(64 * 1024 - 1, "4") + "\n",
      sized(64 * 1024, "5") + "\n",
      sized(64 * 1024 + 1, "6") + "\n",
      short_request + "\n",
      request(80 * 1024, "7"),
  };
  // This server is never run. It answers each line directly, so the expected text does not depend
  // on how the input is split into reads.
  RpcServer oracle(shared_bare_handler());
  std::string input, expected;
  for (const std::string& terminated : lines) {
    input += terminated;
    std::string_view line = terminated;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A line is skipped only if it is valid UTF-8 and blank; an invalid one still gets its parse
    // error.
    if (is_valid_utf8(line) && is_blank_line(line)) continue;
    expected += oracle.respond_to_line(line).to_line();
  }
  const std::string served = serve(input);
  EXPECT_EQ(served, expected);
  // Every line but the blank one got its answer.
  EXPECT_EQ(std::count(served.begin(), served.end(), '\n'), 9);
}

TEST(RpcServer, RunsOnlyOnce) {
  RpcServer server(shared_bare_handler());
  int in = memory_file("");
  int out = memory_file("");
  ASSERT_TRUE(server.run(in, out));
  // The first run has already ended, yet the second is refused: having been run once is enough,
  // whatever the message says about running.
  auto again = server.run(in, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().debug(), "InvalidOperation(\"Server already running\")");
  ::close(in);
  ::close(out);
}

// Reads one line from a pipe; empty when nothing came within a generous limit.
std::string read_line_from(int fd) {
  std::string line;
  char c;
  // Reads byte by byte so that nothing after the newline is taken from the pipe.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 60 seconds apply to each byte, not to the whole line. On a timeout or end of input the
    // bytes gathered so far are returned, so a partial line comes back without its newline.
    if (::poll(&p, 1, 60'000) <= 0) return line;
    if (::read(fd, &c, 1) != 1) return line;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

TEST(RpcServer, WritesNotificationsWhileServingAndRefusesThemAfterwards) {
  RpcServer server(shared_bare_handler());
  auto sender = server.notification_sender();
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // run blocks until its input ends, so it needs its own thread while the test sends and reads.
  std::thread serving([&] { EXPECT_TRUE(server.run(in[0], out[1])); });

  // The send may come before the thread has entered run; it must be accepted and written all the
  // same, with no request to trigger it.
  ASSERT_TRUE(sender->send(
      JsonRpcNotification::create("execution.started", Json{{"session_id", "s"}, {"pid", 4}})));
  // Reading before the input is closed proves that the notification goes out while the server is
  // serving, not merely at shutdown. The keys come out sorted, pid before session_id.
  EXPECT_EQ(read_line_from(out[0]),
            R"({"jsonrpc":"2.0","method":"execution.started","params":{"pid":4,"session_id":"s"}})"
            "\n");

  ::close(in[1]);  // end of input stops the writer
  serving.join();
  // Only after the join is it certain that run has ended, so the refusal cannot race with the
  // shutdown.
  EXPECT_FALSE(sender->send(JsonRpcNotification::create("execution.exit", Json())));
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(BlankLine, CountsUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\v\f\r"));
  EXPECT_TRUE(is_blank_line("\xe2\x80\xa8\xe2\x80\x83\xc2\x85"));  // U+2028, U+2003, U+0085
  EXPECT_FALSE(is_blank_line(" x "));
  EXPECT_FALSE(is_blank_line("\xe2\x80\x8b"));  // U+200B zero width space is not white space
}

TEST(PtyForwarder, TurnsEachEventIntoItsNotificationInOrder) {
  auto events = std::make_shared<PtyEventChannel>(kPtyEventCapacity);
  auto notifications = std::make_shared<NotificationChannel>(kNotificationCapacity);
  events->send(PtyStarted{"s1", 42});
  events->send(PtyData{"s1", "a\nb"});
  // A missing exit code or signal is sent as null and not left out, so a client can tell it from a
  // real exit code of -1, as in the next event.
  events->send(PtyExit{"s1", std::nullopt, 9});
  events->send(PtyExit{"s1", -1, std::nullopt});
  events->send(PtyError{"s1", "boom"});
  // Closing keeps the events already queued: the forwarder passes on all five and then returns.
  // Without this close the direct call below would wait forever for more.
  events->close();
  forward_pty_events(events, notifications);
  notifications->close();
  std::vector<std::string> lines;
  while (auto n = notifications->receive()) lines.push_back(n->to_line());
  // The newline in the data must be written as the escape \n, because a raw one would split the
  // notification into two lines.
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","method":"execution.started","params":{"pid":42,"session_id":"s1"}})"
      "\n",
      R"({"jsonrpc":"2.0","method":"execution.pty_data","params":{"data":"a\nb","session_id":"s1"}})"
      "\n",
      R"({"jsonrpc":"2.0","method":"execution.exit","params":{"exit_code":null,"session_id":"s1","signal":9}})"
      "\n",
      R"({"jsonrpc":"2.0","method":"execution.exit","params":{"exit_code":-1,"session_id":"s1","signal":null}})"
      "\n",
      R"({"jsonrpc":"2.0","method":"execution.error","params":{"error":"boom","session_id":"s1"}})"
      "\n",
  };
  EXPECT_EQ(lines, expected);
}

TEST(PtyForwarder, EndsWhenTheNotificationChannelIsClosedEvenIfFull) {
  auto events = std::make_shared<PtyEventChannel>(kPtyEventCapacity);
  // With room for one notification, the first event fills the channel and the second leaves the
  // forwarder waiting. The event channel is never closed, so only the closing of this one can end
  // the thread.
  auto notifications = std::make_shared<NotificationChannel>(1);
  events->send(PtyData{"s", "1"});
  events->send(PtyData{"s", "2"});  // blocks the forwarder on the full channel
  std::thread forwarder(forward_pty_events, events, notifications);
  // The close may come before the forwarder reaches the full channel or while it waits there, and
  // it must end in both cases. Nothing receives from the channel, so the pending notification is
  // dropped.
  while (!notifications->is_closed()) {
    notifications->close(/*drop_pending=*/true);
  }
  forwarder.join();  // would hang if a closed channel kept the sender blocked
  SUCCEED();
}

}  // namespace
}  // namespace zv
