#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "control/handler.h"
#include "control/internal/paths.h"
#include "testing/control_rig.h"
#include "transport/transport.h"

namespace yvo::control {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using yvo::testing::bytesOf;
using yvo::testing::Rig;
using ::testing::IsEmpty;

std::string hex(const Bytes& b) {
  static const char* const k = "0123456789abcdef";
  std::string s;
  // The high four bits come first, so the byte 0x3f adds "3f" and a SHA-256 digest becomes 64
  // lower-case digits.
  for (uint8_t c : b) s += {k[c >> 4], k[c & 15]};
  return s;
}

std::string sha(const std::string& s) { return hex(crypto::Sha256(s)); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the content can be read by the next
// line. An existing file is overwritten.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Limits the size of the files this process writes to `bytes`, ignoring
// SIGXFSZ so that a write beyond it fails with EFBIG instead of ending the
// test. Undone when destroyed.
class FileSizeLimit {
 public:
  // The signal is ignored before the body lowers the limit, so no write can meet the limit while
  // SIGXFSZ still ends the process.
  explicit FileSizeLimit(rlim_t bytes) : handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starts from the old values so that only the soft limit changes. A lowered hard limit could
    // not be raised again by an unprivileged process.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit goes back up before the old signal handler returns.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, handler_);
  }
  // A copy would restore the limit a second time, possibly while another object still relies on
  // it.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  sighandler_t handler_;
  rlimit old_{};
};

// A handler with a Files that receives into a fresh folder.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/files-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be writable and holds the real name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // TempDir may end in a slash. Normalising turns "/tmp//files-ab" into "/tmp/files-ab", which
    // matters because tests compare these paths as strings with those in the answers.
    root = fs::path(tmpl).lexically_normal();
    // SetUp doesn't create this folder itself, which is why stored() accepts that it is missing.
    recv = root / "Downloads" / "Varnelle";
    Deps d = r.Full();
    d.FilesDir = recv.string();
    r.Start(d);
  }
  // Close comes first because it waits for running work, which could otherwise still use the
  // folder. A test that has already closed the handler is fine, since closing takes effect once.
  void TearDown() override {
    r.h->Close();
    fs::remove_all(root);
  }

  // The size is a signed 64-bit number so that tests can announce -1 or more than 4 GB.
  void put(const std::string& id, const std::string& name, int64_t size) {
    r.Send("file", Encode({{"t", "put"}, {"id", id}, {"name", name}, {"size", size}}));
  }
  // The false marks the message as binary, which sets file data apart from the JSON messages on
  // the same channel.
  void chunk(const std::string& data) { r.Send("file", data, false); }
  void end(const std::string& id, const std::string& digest) {
    r.Send("file", Encode({{"t", "end"}, {"id", id}, {"sha256", digest}}));
  }
  // Sends a whole file and returns the agent's answer.
  Json receive(const std::string& id, const std::string& name, const std::string& content) {
    put(id, name, static_cast<int64_t>(content.size()));
    // Pieces of five bytes make the content span several messages: 18 bytes go out as 5, 5, 5 and
    // 3. Empty content sends no chunk at all.
    for (size_t i = 0; i < content.size(); i += 5) chunk(content.substr(i, 5));
    end(id, sha(content));
    return lastFile();
  }
  // Returns the newest text without waiting, or a null Json if there is none, so a missing answer
  // fails the comparison. It may be an older answer if the last message got none.
  Json lastFile() {
    auto texts = r.wire.Texts("file");
    return texts.empty() ? Json() : texts.back();
  }
  // Lists whatever is in the folder, so a leftover partial file would show up too. Sorting is
  // needed because directory iteration has no fixed order.
  std::vector<std::string> stored() {
    std::vector<std::string> names;
    if (!fs::exists(recv)) return names;
    for (auto& e : fs::directory_iterator(recv)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Json error(const std::string& id, const std::string& text) { return {{"t", "error"}, {"id", id}, {"error", text}}; }

  Rig r;
  // Tests keep their own source files directly in root, so that recv holds only what was received
  // or placed there on purpose.
  fs::path root, recv;
};

TEST_F(FilesTest, ReceivesAndStoresUnderTheFinalNameOnly) {
  EXPECT_EQ(receive("a1", "report.pdf", "hello world, twice"), Json({{"t", "saved"}, {"id", "a1"}, {"name", "report.pdf"}}));
  EXPECT_EQ(receive("a2", "report.pdf", "second"), Json({{"t", "saved"}, {"id", "a2"}, {"name", "report (2).pdf"}}));
  // stored() sorts by bytes, and the space in "report (2).pdf" comes before the dot in
  // "report.pdf".
  EXPECT_THAT(stored(), ElementsAre("report (2).pdf", "report.pdf"));
  EXPECT_EQ(readFile(recv / "report.pdf"), "hello world, twice");
  // Masking with perms::all leaves the permission bits, which must be exactly 0600: nobody but the
  // owner may read or write.
  EXPECT_EQ(fs::status(recv / "report.pdf").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Index 1 is the second reception: the audit carries the name finally used, not the one
  // announced, and the 6 bytes of "second".
  EXPECT_EQ(r.wire.Audits("file_received").at(1).detail,
            Json({{"name", "report (2).pdf"}, {"size", 6}, {"sha256", sha("second")}}));
  EXPECT_EQ(r.ui->Activities().at(0), "Sam sent you a file: report.pdf (saved in Downloads/Varnelle).");
}

// The administrator copy receives into the customer's folder through a
// descriptor the customer's process opened: a link planted on the way to
// the folder afterwards leads nowhere, and each file is the customer's.
TEST_F(FilesTest, AsRootReceivesIntoTheHeldFolderForTheCustomer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  r.h->Close();
  fs::create_directories(recv);
  Fd held(::open(recv.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.Valid());
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(root / "Downloads", root / "moved");
  fs::create_directory_symlink(elsewhere, root / "Downloads");
  Rig admin;
  Deps d = admin.Full();
  d.FilesDir = "/proc/self/fd/" + std::to_string(held.Get());
  d.FilesOwner = 4321;
  d.FilesGroup = 4322;
  d.FilesShown = "/home/ann/Downloads/Varnelle";
  admin.Start(d);
  admin.Send("file", Encode({{"t", "put"}, {"id", "a1"}, {"name", "notes.txt"}, {"size", 5}}));
  admin.Send("file", std::string("hello"), false);
  admin.Send("file", Encode({{"t", "end"}, {"id", "a1"}, {"sha256", sha("hello")}}));
  EXPECT_EQ(admin.wire.Texts("file").back(), Json({{"t", "saved"}, {"id", "a1"}, {"name", "notes.txt"}}));
  admin.h->Close();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  struct stat st;
  ASSERT_EQ(::stat((root / "moved" / "Varnelle" / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t(4321), gid_t(4322)));
  EXPECT_EQ(admin.ui->Activities().at(0), "Sam sent you a file: notes.txt (saved in /home/ann/Downloads/Varnelle).");
}

// The file is on disk before anything is received, so the free name must be found by looking at
// the folder, not by remembering earlier receptions.
TEST_F(FilesTest, NeverReplacesAnExistingFile) {
  fs::create_directories(recv);
  writeFile(recv / "notes.txt", "customer's own");
  EXPECT_EQ(receive("n1", "notes.txt", "tech's")["name"], "notes (2).txt");
  EXPECT_EQ(readFile(recv / "notes.txt"), "customer's own");
}

TEST_F(FilesTest, EmptyFileAndUpperCaseDigest) {
  // A size of 0 needs no chunk: end follows put directly, with the digest of no bytes.
  put("z", "empty.txt", 0);
  end("z", sha(""));
  EXPECT_EQ(lastFile()["t"], "saved");
  EXPECT_EQ(fs::file_size(recv / "empty.txt"), 0u);
  put("u", "up.txt", 2);
  chunk("ok");
  std::string digest = sha("ok");
  // Changes a-f to A-F and leaves the digits alone; the digest must be accepted in either case.
  for (char& c : digest) c = static_cast<char>(std::toupper(c));
  end("u", digest);
  EXPECT_EQ(lastFile()["name"], "up.txt");
}

TEST_F(FilesTest, HostileNamesStayInTheFolder) {
  struct Case {
    std::string sent, stored;
  };
  std::vector<Case> cases = {
      {"..\\..\\etc\\passwd", "passwd"}, {"../../.bashrc", "bashrc"},   {"CON.txt", "file_CON.txt"},
      {". . . ", "file_"},               {"a<b>.txt", "a_b_.txt"},      {"/", "file_ (2)"},
      {"..", "file_ (3)"},                   {"x\u202Etxt.exe", "x_txt.exe"}, {"line\nbreak", "line_break"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sent);
    EXPECT_EQ(receive("h" + std::to_string(i), cases[i].sent, "x")["name"], cases[i].stored);
  }
  // Walks root rather than recv, so a file that landed in one of the folders above recv would be
  // found as well.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().parent_path(), recv) << e.path();
    }
  }
}

TEST_F(FilesTest, FailedReceptionsLeaveNothingBehind) {
  // The length is right here and only the digest differs.
  put("b1", "bad.txt", 3);
  chunk("abc");
  end("b1", sha("abd"));
  EXPECT_EQ(lastFile(), error("b1", "The file didn't arrive intact. Please send it again."));

  // The digest matches the three bytes sent, so it is the announced size of 4 that makes this one
  // fail.
  put("b2", "short.txt", 4);
  chunk("abc");
  end("b2", sha("abc"));
  EXPECT_EQ(lastFile(), error("b2", "The file didn't arrive intact. Please send it again."));

  put("b3", "big.txt", 4);
  chunk("abc");
  // The total reaches 5 of the 4 announced bytes, and the error comes at once, without waiting for
  // end. That also ends the reception, so the next chunk belongs to no file and is refused.
  chunk("de");
  EXPECT_EQ(lastFile(), error("b3", "The file was bigger than announced."));
  chunk("f");
  EXPECT_THAT(r.Refusals(), ElementsAre("file data without a file"));

  put("b4", "gone.txt", 10);
  chunk("abc");
  r.Send("file", R"({"t":"cancel","id":"b4"})");
  // Nothing has cleared the folder since the start, so this check covers the three failures above
  // as well as the cancel.
  EXPECT_THAT(stored(), IsEmpty());

  put("b5", "closed.txt", 10);
  chunk("abc");
  // Closing in the middle of a reception must remove the partial file too.
  r.h->Close();
  EXPECT_THAT(stored(), IsEmpty());
}

// The console dropped in the middle of a file: the reception goes with its
// temporary file, and the reconnected console can send again.
TEST_F(FilesTest, AStoppedTransportDropsTheFileArrivingOnIt) {
  put("d1", "half.bin", 10);
  chunk("abc");
  ASSERT_EQ(std::distance(fs::directory_iterator(recv), {}), 1);  // the temporary file
  r.h->TransportStopped();
  EXPECT_THAT(stored(), IsEmpty());
  chunk("def");  // late data of the old console
  EXPECT_THAT(r.Refusals(), ElementsAre("file data without a file"));
  EXPECT_EQ(receive("d2", "whole.bin", "again"), Json({{"t", "saved"}, {"id", "d2"}, {"name", "whole.bin"}}));
  EXPECT_THAT(stored(), ElementsAre("whole.bin"));
}

TEST_F(FilesTest, AFileTheDiskRefusesIsReportedAndLeavesNothing) {
  {
    // Ten bytes cross the limit of 8. The inner scope lifts the limit before the checks that
    // follow, so only the reception runs under it.
    FileSizeLimit limit(8);
    EXPECT_EQ(receive("q1", "big.txt", "0123456789"),
              error("q1", "The file couldn't be saved: file too large."));
  }
  EXPECT_THAT(stored(), IsEmpty());
  EXPECT_THAT(r.wire.Audits("file_received"), IsEmpty());
  EXPECT_THAT(r.ui->Activities(), IsEmpty());
  {
    FileSizeLimit limit(10);  // up to the limit is fine
    // Getting the plain name, not "big (2).txt", shows that the failed attempt didn't keep the
    // name occupied.
    EXPECT_EQ(receive("q2", "big.txt", "0123456789"),
              Json({{"t", "saved"}, {"id", "q2"}, {"name", "big.txt"}}));
  }
  EXPECT_THAT(stored(), ElementsAre("big.txt"));
  EXPECT_EQ(readFile(recv / "big.txt"), "0123456789");
}

TEST_F(FilesTest, PutChecks) {
  const std::string tooBig = "That file is too big (4 GB at most).";
  put("s1", "x", -1);
  EXPECT_EQ(lastFile(), error("s1", tooBig));
  // This is 2^32 + 1, one byte over the limit; 2^32 itself is accepted further down.
  put("s2", "x", 4294967297);
  EXPECT_EQ(lastFile(), error("s2", tooBig));
  // Without an id in the put, the answer carries an empty one.
  r.Send("file", R"({"t":"put","name":"x","size":1})");
  EXPECT_EQ(lastFile(), error("", tooBig));
  put("s3", "x", 4294967296);  // accepted: nothing sent
  // The three texts are the refusals above, so the accepted put was silent. It now holds the only
  // reception slot, which the next put runs into.
  EXPECT_EQ(r.wire.Texts("file").size(), 3u);
  put("s4", "y", 1);
  EXPECT_EQ(lastFile(), error("s4", "Another file is still arriving."));
  end("other", sha(""));  // another id: the reception goes on
  EXPECT_EQ(r.wire.Texts("file").size(), 4u);
  // The cancel frees the slot without any data having arrived, so the next file can be received.
  r.Send("file", R"({"t":"cancel","id":"s3"})");
  EXPECT_EQ(receive("s5", "y", "1")["t"], "saved");
}

TEST_F(FilesTest, MalformedMessages) {
  struct Case {
    std::string data, reason;
  };
  std::vector<Case> cases = {
      {R"({"t":"put","id":"has space","size":1})", "bad file message"},
      {R"({"t":"put","id":"abcdefghijabcdefghijabcdefghijabc","size":1})", "bad file message"},
      {R"({"t":"put","id":"a","size":"1"})", "bad file message"},
      {R"({"t":"put","id":"a","size":1.5})", "bad file message"},
      {"{\"t\":\"list\",\"path\":\"" + std::string(8200, 'a') + "\"}", "bad file message"},
      {R"({"t":"rm","id":"a"})", "unknown file message"},
  };
  for (const Case& c : cases) r.Send("file", c.data);
  EXPECT_EQ(r.Dropped(), static_cast<int64_t>(cases.size()));
  EXPECT_THAT(r.wire.Texts("file"), IsEmpty());
}

TEST_F(FilesTest, PausedChunksAreLost) {
  put("p1", "p.txt", 6);
  chunk("abc");
  r.Pause(true);
  chunk("def");
  r.Pause(false);
  end("p1", sha("abcdef"));
  EXPECT_EQ(lastFile(), error("p1", "The file didn't arrive intact. Please send it again."));
  EXPECT_THAT(stored(), IsEmpty());
}

TEST_F(FilesTest, SendsARealFile) {
  // With "tail" this makes 40004 bytes. At 16384 bytes a message at most, that takes at least
  // three messages, and the different ending shows whether the last part arrives in place.
  std::string content(40000, 'q');
  content += "tail";
  writeFile(root / "big.bin", content);
  // The folder x doesn't exist, so the path works only if "x/.." is removed from the text before
  // the file is opened. The audit and the activity must show the shortened path.
  r.Send("file", Encode({{"t", "get"}, {"id", "g1"}, {"path", (root / "x" / ".." / "big.bin").string()}}));
  Json endMsg = r.wire.WaitType("file", "end");
  // The activity is recorded after "end" goes out, so seeing "end" alone isn't enough to read the
  // audits and activities.
  ASSERT_TRUE(testing::WaitUntil([&] { return !r.ui->Activities().empty(); }));  // the last step
  EXPECT_EQ(endMsg, Json({{"t", "end"}, {"id", "g1"}, {"sha256", sha(content)}, {"size", content.size()}}));
  EXPECT_EQ(r.wire.Texts("file").at(0), Json({{"t", "begin"}, {"id", "g1"}, {"name", "big.bin"}, {"size", content.size()},
                                             {"byCustomer", false}}));
  EXPECT_EQ(r.wire.Binary("file"), content);
  for (const auto& m : r.wire.Messages()) EXPECT_LE(m.data.size(), 16384u);
  std::string path = (root / "big.bin").string();
  EXPECT_EQ(r.wire.Audits("file_sent").at(0).detail,
            Json({{"path", path}, {"size", content.size()}, {"sha256", sha(content)}, {"by_customer", false}}));
  EXPECT_EQ(r.ui->Activities().at(0), "Sam copied a file from your computer: " + path);
}

TEST_F(FilesTest, CustomerOffer) {
  writeFile(root / "mine.txt", "mine");
  r.h->OfferFile((root / "mine.txt").string(), nullptr);
  Json endMsg = r.wire.WaitType("file", "end");
  ASSERT_TRUE(testing::WaitUntil([&] { return !r.ui->Activities().empty(); }));
  Json begin = r.wire.Texts("file").at(0);
  EXPECT_EQ(begin["byCustomer"], true);
  EXPECT_EQ(begin["id"], endMsg["id"]);
  EXPECT_TRUE(begin["id"].get<std::string>().starts_with("c"));
  EXPECT_EQ(r.ui->Activities().at(0), "You sent mine.txt to Sam.");
}

// A file the customer's side opened (the administrator copy's window hands
// one over so) goes from that descriptor and from its start, whatever its
// path names now and wherever its offset stands; the path only names it.
TEST_F(FilesTest, CustomerOfferOfAnOpenFile) {
  writeFile(root / "mine.txt", "mine");
  auto opened = std::make_shared<Fd>(::open((root / "mine.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(opened->Get(), 0, SEEK_END), 4);
  fs::remove(root / "mine.txt");
  r.h->OfferFile("/home/me/report.txt", opened);
  Json endMsg = r.wire.WaitType("file", "end");
  ASSERT_TRUE(testing::WaitUntil([&] { return !r.ui->Activities().empty(); }));
  EXPECT_EQ(r.wire.Texts("file").at(0).value("name", ""), "report.txt");
  EXPECT_EQ(r.wire.Binary("file"), "mine");
  EXPECT_EQ(endMsg.value("sha256", ""), sha("mine"));
  EXPECT_EQ(r.wire.Audits("file_sent").at(0).detail.value("path", ""), "/home/me/report.txt");
  EXPECT_EQ(r.ui->Activities().at(0), "You sent report.txt to Sam.");
}

TEST_F(FilesTest, CustomerOfferTakesOnlyARegularFileOpenForReading) {
  writeFile(root / "a.txt", "a");
  fs::create_directories(root / "folder");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd pipeOut(ends[1]);
  const std::string a = (root / "a.txt").string(), kCantOpen = "Couldn't open that file (it may be in use or protected).",
                    kNotAFile = "That isn't a file that can be copied.";
  struct Case {
    std::string name;
    int fd;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"open for writing only", ::open(a.c_str(), O_WRONLY | O_CLOEXEC), kCantOpen},
      {"a path descriptor", ::open(a.c_str(), O_PATH | O_CLOEXEC), kCantOpen},
      {"a folder", ::open((root / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), kNotAFile},
      {"a pipe", ends[0], kNotAFile},
  };
  std::set<std::string> answered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    r.h->OfferFile("/home/me/a.txt", std::make_shared<Fd>(c.fd));
    Json err = r.wire.WaitText("file", [&](const Json& j) {
      return j.value("t", "") == "error" && !answered.contains(j.value("id", ""));
    });
    answered.insert(err.value("id", ""));
    EXPECT_EQ(err.value("error", ""), c.text);
  }
  EXPECT_EQ(r.wire.Binary("file"), "");
}

TEST_F(FilesTest, SendRefusals) {
  fs::create_directories(root / "folder");
  // Opening a pipe for reading normally blocks until someone writes, so this case also shows that
  // the refusal comes without hanging.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, text;
  };
  std::vector<Case> cases = {
      {"relative/file", "Use a full path, like /home/\u2026"},
      {"//server/share", "Network and device paths can't be used."},
      {"\\\\server\\share", "Network and device paths can't be used."},
      {"   ", "That path isn't valid."},
      {(root / "folder").string(), "That isn't a file that can be copied."},
      {(root / "missing").string(), "That isn't a file that can be copied."},
      {(root / "pipe").string(), "That isn't a file that can be copied."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    std::string id = "e" + std::to_string(i);
    r.Send("file", Encode({{"t", "get"}, {"id", id}, {"path", cases[i].path}}));
    // Waiting for this id keeps the error of an earlier case from being taken for the answer.
    EXPECT_EQ(r.wire.WaitText("file", [&](const Json& j) { return j.value("id", "") == id; }), error(id, cases[i].text));
  }
}

TEST_F(FilesTest, OneSendingAtATimeAndCancel) {
  writeFile(root / "a.bin", std::string(100000, 'a'));
  r.wire.SetBuffered(2 << 20);  // the channel is full: the first sending waits
  r.Send("file", Encode({{"t", "get"}, {"id", "one"}, {"path", (root / "a.bin").string()}}));
  r.wire.WaitType("file", "begin");
  r.Send("file", Encode({{"t", "get"}, {"id", "two"}, {"path", (root / "a.bin").string()}}));
  EXPECT_EQ(r.wire.WaitType("file", "error"), error("two", "Another file is already being copied."));
  // Cancelled while the channel still counts as full. If the buffer were emptied first, the
  // sending could run to its "end" before the cancel arrived.
  r.Send("file", R"({"t":"cancel","id":"one"})");
  r.wire.SetBuffered(0);
  // Close waits for the sending to finish, so nothing can be added to the wire while the checks
  // below read it.
  r.h->Close();
  for (const Json& j : r.wire.Texts("file")) EXPECT_NE(j["t"], "end");
  EXPECT_LT(r.wire.Binary("file").size(), 100000u);
}

// A sending frees the one-sending-at-a-time slot before its last word (its
// error or its "end") goes out: a console that asks for the next file at
// once, while that word is still being sent, is not refused.
TEST_F(FilesTest, TheSlotIsFreeBeforeASendingsLastWordGoesOut) {
  const std::string file = (root / "a.bin").string();
  writeFile(file, "abc");
  struct Case {
    std::string path, last;
  };
  // The two ways a sending can finish: a missing file ends in an error, a readable one in "end".
  const Case cases[] = {{(root / "missing").string(), "error"}, {file, "end"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].last);
    const std::string first = "first" + std::to_string(i), next = "next" + std::to_string(i);
    auto isNext = [next](const Json& j) { return j.value("id", "") == next; };
    // By value: the hook may still run on a sending's thread after this round.
    r.wire.OnText(
        [&rig = r, first, next, file, isNext, last = cases[i].last](const testing::ControlWire::Sent& s) {
          // The hook sees the texts of the next sending too. Checking for the first id and its
          // last word keeps it from asking again for those.
          if (s.label != "file" || s.json.value("id", "") != first || s.json.value("t", "") != last) return;
          rig.Send("file", Encode({{"t", "get"}, {"id", next}, {"path", file}}));
          // Holds back the first sending's last word until the next one has answered. If the slot
          // were still taken, that answer would be an error instead of "begin".
          rig.wire.WaitText("file", isNext);  // the first sending's last word is still going out
        });
    r.Send("file", Encode({{"t", "get"}, {"id", first}, {"path", cases[i].path}}));
    EXPECT_EQ(r.wire.WaitText("file", isNext)["t"], "begin");
    EXPECT_EQ(r.wire.WaitText("file", [&](const Json& j) { return isNext(j) && j["t"] != "begin"; }),
              Json({{"t", "end"}, {"id", next}, {"sha256", sha("abc")}, {"size", 3}}));
  }
  r.wire.OnText(nullptr);
}

TEST_F(FilesTest, FailedChunkSendStopsSilently) {
  writeFile(root / "a.bin", std::string(50000, 'a'));
  r.wire.FailBinary(true);
  r.Send("file", Encode({{"t", "get"}, {"id", "f1"}, {"path", (root / "a.bin").string()}}));
  r.wire.WaitType("file", "begin");
  // Waits for the sending to give up, so the count is final: only "begin" went out, with neither
  // an error nor an "end" after it.
  r.h->Close();
  EXPECT_EQ(r.wire.Texts("file").size(), 1u);
}

TEST_F(FilesTest, PausedSendingGoesOnAfterResume) {
  writeFile(root / "a.bin", "abc");
  r.Pause(true);
  // Handle discards "file" messages during a pause, so the customer offers.
  r.h->OfferFile((root / "a.bin").string(), nullptr);
  r.wire.WaitType("file", "begin");
  r.Pause(false);
  EXPECT_EQ(r.wire.WaitType("file", "end")["size"], 3);
}

// The handler's context is the transfers' too: once it ends, a send that
// waits for room stops there, though room comes later.
TEST_F(FilesTest, EndingTheHandlersContextStopsASendUnderWay) {
  auto [ctx, end] = WithCancel(Context::Background());
  Deps d = r.Full();
  d.FilesDir = recv.string();
  d.Ctx = ctx;
  r.Start(d);
  writeFile(root / "a.bin", "abc");
  r.wire.SetBuffered(1 << 30);
  r.h->OfferFile((root / "a.bin").string(), nullptr);
  r.wire.WaitType("file", "begin");
  end();
  r.wire.SetBuffered(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.wire.Binary("file"), "");
  EXPECT_EQ(r.wire.Texts("file").size(), 1u) << "only the begin";
}

TEST_F(FilesTest, Listings) {
  fs::create_directories(root / "list" / "Beta");
  fs::create_directories(root / "list" / "alpha");
  writeFile(root / "list" / "Zed.txt", "12345");
  writeFile(root / "list" / "apple.txt", "1");
  // Points to a folder, yet must be listed among the files under its own name.
  fs::create_symlink(root / "list" / "alpha", root / "list" / "link");
  std::string dir = (root / "list").string();
  r.Send("file", Encode({{"t", "list"}, {"path", dir + "/"}}));
  Json listing = r.wire.WaitType("file", "listing");
  EXPECT_EQ(listing["path"], dir);
  EXPECT_EQ(listing["parent"], root.string());
  std::vector<std::string> names;
  for (const Json& e : listing["entries"]) names.push_back(e["name"]);
  // Folders come first, and each group ignores case: by bytes "Beta" would come before "alpha",
  // and "Zed.txt" before "apple.txt".
  EXPECT_THAT(names, ElementsAre("alpha", "Beta", "apple.txt", "link", "Zed.txt"));
  EXPECT_EQ(listing["entries"][4]["size"], 5);
  EXPECT_EQ(listing["entries"][4]["path"], dir + "/Zed.txt");
  EXPECT_EQ(listing["entries"][0]["size"], 0);
  EXPECT_EQ(listing["entries"][3]["dir"], false);  // a link counts as itself
  EXPECT_EQ(r.wire.Audits("folder_listed").at(0).detail, Json({{"path", dir}}));
}

TEST_F(FilesTest, ListingSpecialPathsAndErrors) {
  auto listing = [&](const std::string& path) {
    // Clears the earlier answers, so that WaitType can't return the listing of the previous call.
    r.wire.Clear();
    r.Send("file", Encode({{"t", "list"}, {"path", path}}));
    return r.wire.WaitType("file", "listing");
  };
  // A blank path asks for the starting page, whose last entry is the root folder. The root in turn
  // names the empty path as its parent.
  for (const char* blank : {"", "   "}) {
    Json start = listing(blank);
    EXPECT_EQ(start["path"], "");
    EXPECT_EQ(start["parent"], "");
    EXPECT_EQ(start["entries"].back(), Json({{"name", "/"}, {"path", "/"}, {"dir", true}, {"size", 0}, {"mtime", 0}}));
  }
  EXPECT_EQ(listing("/")["parent"], "");
  EXPECT_EQ(listing("/tmp")["parent"], "/");
  // A failed listing is still of type "listing" and repeats the path as it was sent, unlike a
  // failed transfer, which answers with "error".
  EXPECT_EQ(listing("tmp"),
            Json({{"t", "listing"}, {"path", "tmp"}, {"error", "Use a full path, like /home/\u2026"}}));
  std::string missing = (root / "missing").string();
  EXPECT_EQ(listing(missing), Json({{"t", "listing"}, {"path", missing}, {"error", "Couldn't open that folder."}}));
}

// Folders first, then by name; as many entries as one message carries
// (long names fill it well before kMaxEntries of them), "cut" when not all.
TEST_F(FilesTest, ListsFoldersFirstWithinOneMessageAndSaysWhenCut) {
  struct Case {
    int count;
    size_t nameLength;
  };
  for (const Case& c : {Case{10, 5}, Case{350, 50}, Case{3000, 5}}) {
    SCOPED_TRACE(std::to_string(c.count) + " names of " + std::to_string(c.nameLength));
    fs::path folder = root / ("f" + std::to_string(c.count) + "x" + std::to_string(c.nameLength));
    fs::create_directories(folder);
    std::vector<std::string> dirs, files;
    for (int i = 0; i < c.count; ++i) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "e%04d", i);
      std::string name = prefix + std::string(c.nameLength - 5, 'n');
      if (i % 3 == 0) {
        fs::create_directory(folder / name);
        dirs.push_back(name);
      } else {
        writeFile(folder / name, "");
        files.push_back(name);
      }
    }
    std::vector<std::string> order = dirs;
    order.insert(order.end(), files.begin(), files.end());
    r.wire.Clear();
    r.Send("file", Encode({{"t", "list"}, {"path", folder.string()}}));
    Json listing = r.wire.WaitType("file", "listing");
    ASSERT_FALSE(listing.is_null()) << "no listing arrived";
    EXPECT_LE(Encode(listing).size(), transport::kMaxMessage);
    Json entries = listing["entries"];
    ASSERT_GT(entries.size(), 0u);
    ASSERT_LE(entries.size(), order.size());
    EXPECT_EQ(listing.value("cut", false), entries.size() < order.size());
    size_t shownDirs = 0;
    while (shownDirs < entries.size() && entries[shownDirs]["dir"]) ++shownDirs;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["dir"], i < shownDirs) << i;
      if (i > 0 && i != shownDirs) {
        EXPECT_LT(entries[i - 1]["name"], entries[i]["name"]) << i;
      }
      // Past kMaxEntries, which names are read at all is the folder's order.
      if (order.size() <= kMaxEntries) {
        EXPECT_EQ(entries[i]["name"], order[i]) << i;
      }
    }
  }
}

// The folder's names come from readdir: a huge folder is read only as far
// as the listing shows.
TEST(ReadNames, StopsReadingOneNamePastTheCap) {
  struct Case {
    size_t names, max;
    size_t kept, calls;
    bool cut;
  };
  // Two calls go to "." and "..", which don't count towards the cap. With a cap of 3, the sixth
  // call either returns the end, so nothing is cut, or a fourth name, which proves that there are
  // more. For 2000 that makes 2 + 2000 + 1 = 2003 calls.
  const Case cases[] = {
      {0, 3, 0, 3, false},          // ".", ".." and the end
      {3, 3, 3, 6, false},
      {4, 3, 3, 6, true},
      {100000, 2000, 2000, 2003, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.names) + " names, at most " + std::to_string(c.max));
    size_t calls = 0;
    std::string name;
    FolderNames got = ReadNames(
        [&]() -> const char* {
          size_t i = calls++;
          if (i < 2) return i == 0 ? "." : "..";
          if (i - 2 >= c.names) return nullptr;
          // The same string is reused on each call, as readdir may reuse its buffer, so ReadNames
          // must copy a name before asking for the next. Finding "n0" in front below depends on
          // that.
          name = "n" + std::to_string(i - 2);
          return name.c_str();
        },
        c.max);
    EXPECT_EQ(got.names.size(), c.kept);
    EXPECT_EQ(got.cut, c.cut);
    EXPECT_EQ(calls, c.calls);
    if (!got.names.empty()) {
      EXPECT_EQ(got.names.front(), "n0");
    }
  }
}

}  // namespace
}  // namespace yvo::control
