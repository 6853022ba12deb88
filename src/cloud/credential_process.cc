/*
 * Gets keys from an external command: the command line is split into words, the program is started
 * without a shell, and its standard output is parsed as JSON. run_credential_process() drives
 * these steps and puts the profile's name in front of the errors from splitting and running. The
 * child's two output streams are drained together until both end, and only then is its exit status
 * collected. Output is parsed only after exit status 0.
 */
#include "cloud/credential_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/credential_util.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace cloud::detail {

// Quoted and bare pieces that touch form one word, so --name='a b'c gives the single word
// "--name=a bc". in_word records that a word has begun even if it has no characters yet, which is
// how '' yields an empty argument while a run of blanks yields nothing.
std::vector<std::string> split_command_line(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      in_word = true;
      // Nothing is special inside single quotes, not even a backslash, so the text up to the next
      // quote is copied as it stands.
      const auto close = command.find('\'', i + 1);
      if (close == std::string::npos) throw std::runtime_error("No closing quotation");
      word.append(command, i + 1, close - i - 1);
      // Leaves i on the closing quote; the loop's own ++i steps past it.
      i = close;
    } else if (c == '"') {
      in_word = true;
      // The loop has no end condition of its own: the size check comes first in the body, so an
      // unclosed quote throws before command[i] is read.
      for (++i;; ++i) {
        if (i >= command.size()) throw std::runtime_error("No closing quotation");
        const char d = command[i];
        if (d == '"') break;
        // Inside double quotes a backslash escapes only `"` and `\`.
        if (d == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\')) {
          word += command[++i];
        } else {
          word += d;
        }
      }
    } else if (c == '\\') {
      in_word = true;
      // A backslash as the last character has nothing to escape.
      if (i + 1 >= command.size()) throw std::runtime_error("No escaped character");
      word += command[++i];
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// Owns both ends of a pipe. A closed end is set to -1, so closing it again, as the destructor may,
// does nothing and cannot hit a descriptor number that has since been reused.
struct pipe_pair {
  int fds[2] = {-1, -1};
  pipe_pair() {
    // Close-on-exec keeps these descriptors out of the child. The copies dup2 makes as its
    // standard output and error do not inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~pipe_pair() { close_both(); }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void close_both() {
    close_read();
    close_write();
  }
  pipe_pair(const pipe_pair&) = delete;
  pipe_pair& operator=(const pipe_pair&) = delete;
};

struct process_result {
  // The raw waitpid() status, to be read with WIFEXITED and its companions, not an exit code.
  int status = 0;
  std::string out;
  std::string err;
};

// Standard output is kept whole (it is the JSON); standard error is only
// shown in a message, so a bounded head of it is enough.
constexpr std::size_t max_output = 1 << 20;
constexpr std::size_t max_error = 8 << 10;

// The program's environment with AWS_PROFILE set to `profile`, for a child.
std::vector<std::string> child_environment(const std::optional<std::string>& profile) {
  std::vector<std::string> out;
  // Inherited AWS_PROFILE entries are left out when a profile is given, so the one appended below
  // is the only one the child sees. Without a profile the environment is passed on unchanged.
  for (char** e = environ; *e != nullptr; ++e)
    if (!profile || std::string_view(*e).rfind("AWS_PROFILE=", 0) != 0) out.emplace_back(*e);
  if (profile) out.push_back("AWS_PROFILE=" + *profile);
  return out;
}

// Starts argv[0], found through PATH, and returns once it has ended. argv must not be empty. A
// nonzero exit is not an error here: the caller judges the status. What is thrown here covers
// failures to start or to read, and whatever the interrupt hook throws.
process_result run(const std::vector<std::string>& argv, const client_hooks& hooks,
                   const std::optional<std::string>& profile) {
  pipe_pair out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);

  std::vector<char*> args;
  // These pointers refer to the strings in argv, which outlive the spawn call. The cast only
  // satisfies the signature, as posix_spawnp() does not write to the arguments.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Kept in a named variable because envp points into its strings until the spawn is done.
  const std::vector<std::string> environment = child_environment(profile);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The tool ignores SIGPIPE, and an ignored signal stays ignored across
  // exec: the credential program gets the default back, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp() returns the error number itself, so rc goes to strerror() rather than errno.
  if (rc != 0) {
    throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
  }
  // The parent must give up its write ends: while they stay open the pipes never report end of
  // file and the loop below would not finish.
  out.close_write();
  err.close_write();

  process_result result;
  std::array<pollfd, 2> fds{pollfd{out.fds[0], POLLIN, 0}, pollfd{err.fds[0], POLLIN, 0}};
  std::array<char, 4096> buffer{};
  int open_streams = 2;
  try {
    // Both streams are read in one loop, because a child blocked on a full error pipe would never
    // finish its standard output.
    while (open_streams > 0) {
      if (hooks.check_interrupt) hooks.check_interrupt();
      // The 100 ms limit lets the interrupt check run again even while the child prints nothing.
      const int n = ::poll(fds.data(), fds.size(), 100);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // A finished stream has fd -1, which poll() ignores. POLLHUP counts as ready because a
        // closed pipe may report it without POLLIN; the read then returns 0.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both finish the stream.
        if (got <= 0) {
          fds[i].fd = -1;
          --open_streams;
          continue;
        }
        auto& sink = i == 0 ? result.out : result.err;
        const auto limit = i == 0 ? max_output : max_error;
        // Beyond the limit data is still read but dropped, so the child does not block on a full
        // pipe. The size is tested before appending, so the last block kept may run past the limit
        // by less than one buffer.
        if (sink.size() < limit) sink.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  } catch (...) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been killed and reaped by now, so no zombie remains. Rethrowing as is keeps
    // the exception's type, which callers use to tell an interrupt from a failure.
    throw;
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

aws_credentials run_credential_process(const std::string& command, const std::string& profile,
                                       const client_hooks& hooks,
                                       const std::optional<std::string>& selected_profile) {
  // Here profile is the one that holds the setting; selected_profile reaches only the child's
  // environment.
  const std::string prefix =
      "Error when retrieving credentials from the credential_process of profile " + profile + ": ";
  std::vector<std::string> argv;
  try {
    argv = split_command_line(command);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(prefix + "cannot split the command line (" + e.what() + ")");
  }
  // A command of blanks alone splits into no words, and the code below needs argv[0].
  if (argv.empty()) throw std::runtime_error(prefix + "the command is empty");

  // Only the program is logged, since its arguments may hold secrets.
  LOG_DEBUG("Running the credential_process of profile {} ({})", profile, argv[0]);
  process_result r;
  try {
    r = run(argv, hooks, selected_profile);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(prefix + e.what());
  }

  // The exit code means something only when WIFEXITED holds; after a signal, WTERMSIG gives the
  // cause instead.
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
    const std::string how = WIFEXITED(r.status)
                                ? "exited with status " + std::to_string(WEXITSTATUS(r.status))
                                : "was ended by signal " + std::to_string(WTERMSIG(r.status));
    const auto err = one_line(r.err);
    throw std::runtime_error(prefix + argv[0] + " " + how + (err.empty() ? "" : ": " + err));
  }

  return read_credential_process_output(r.out, profile, argv[0]);
}

aws_credentials read_credential_process_output(const std::string& output,
                                               const std::string& profile,
                                               const std::string& program) {
  const std::string prefix =
      "Error when retrieving credentials from the credential_process of profile " + profile + ": ";
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw std::runtime_error(prefix + program + " did not print a JSON object");
  }
  const auto version = doc.find("Version");
  // Only the JSON integer 1 passes: the string "1" and the number 1.0 are both refused.
  if (version == doc.end() || !version->is_number_integer() || version->get<long long>() != 1) {
    throw std::runtime_error(prefix + "unsupported or missing Version in the output of " + program +
                             " (supported versions: 1)");
  }
  // A key that is missing, empty or not a string counts as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  aws_credentials creds;
  for (const char* key : {"AccessKeyId", "SecretAccessKey"}) {
    if (!text(key))
      throw std::runtime_error(prefix + "the output of " + program + " has no " + key);
  }
  creds.access_key_id = *text("AccessKeyId");
  creds.secret_access_key = *text("SecretAccessKey");
  creds.session_token = text("SessionToken").value_or("");
  // Keys without an Expiration leave the field unset; an unreadable one is refused instead of
  // being taken as no expiry.
  if (auto expiration = text("Expiration")) {
    creds.expiration = parse_timestamp(*expiration);
    if (!creds.expiration) {
      throw std::runtime_error(prefix + "the Expiration in the output of " + program +
                               " is not an ISO 8601 time");
    }
  }
  return creds;
}

}  // namespace cloud::detail
