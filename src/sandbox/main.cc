// ostrel-ec2-sandbox: a local EC2 emulator for trying the restore tool
// where nothing is at stake. Listens on 127.0.0.1 only.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "sandbox/server.h"

namespace {

// ACCESS_KEY:SECRET pairs; false on a malformed one.
bool add_extra_keys(const std::vector<std::string>& pairs, sandbox::server_options& options) {
  // The split is at the first colon, so the second part may contain more of them: "AK:a:b" gives
  // key AK with secret a:b. A key given twice keeps its last secret. Pairs before a malformed one
  // are already stored, but main() exits in that case.
  for (const std::string& pair : pairs) {
    const auto colon = pair.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size()) return false;
    options.extra_keys[pair.substr(0, colon)] = pair.substr(colon + 1);
  }
  return true;
}

// The world and faults a scenario file seeds; an empty name seeds nothing.
void load_scenario(const std::string& file, sandbox::world& world,
                   std::vector<sandbox::fault>& faults) {
  // Parse and conversion errors pass through to main(), which reports them with the file name. The
  // scenario replaces the whole world, while `faults` stays as it was if there is no "faults"
  // member.
  if (file.empty()) return;
  std::ifstream in(file);
  nlohmann::json j = nlohmann::json::parse(in);
  world = sandbox::world_from_json(j);
  if (j.contains("faults")) faults = sandbox::faults_from_json(j.at("faults"));
}

int serve(sandbox::world world, std::vector<sandbox::fault> faults,
          const sandbox::server_options& options) {
  // Signals go to one waiting thread, which stops the server cleanly.
  sigset_t stop_signals;
  // The signals must be blocked before the first thread starts, because threads inherit the mask.
  // In a thread without it, SIGTERM would take its default action and end the process instead of
  // reaching sigwait().
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up in the middle of a reply then costs a failed write, not the whole
  // process.
  signal(SIGPIPE, SIG_IGN);

  sandbox::server srv(std::move(world), std::move(faults), options);
  int port = 0;
  try {
    port = srv.bind();
  } catch (const std::exception& e) {
    std::cerr << "ostrel-ec2-sandbox: " << e.what() << "\n";
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  // Stdout is fully buffered when it goes to a pipe or file, so without the flush a script waiting
  // to read the chosen port would not see this line.
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    srv.stop();
  });
  srv.run();
  // run() also ends when listening fails; wake the waiter either way.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter uses srv and stop_signals by reference, so it has to end before serve() returns and
  // destroys them.
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local EC2 sandbox for the Ostrel EBS Restore Tool (127.0.0.1 only)"};
  std::string scenario_file;
  sandbox::server_options options;
  bool no_clock_check = false;
  app.add_option("--scenario", scenario_file, "JSON scenario that seeds the state")
      ->check(CLI::ExistingFile);
  app.add_option("--port", options.port, "TCP port on 127.0.0.1; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--access-key", options.access_key,
                 "Access key ID that requests must be signed with")
      ->capture_default_str();
  app.add_option("--secret-key", options.secret_key,
                 "Secret key that requests must be signed with (demo default)");
  app.add_option("--log", options.log_file, "Append one JSON line per EC2 request to this file");
  app.add_flag("--no-clock-check", no_clock_check, "Accept requests signed at any time");
  std::vector<std::string> extra_keys;
  app.add_option("--extra-key", extra_keys,
                 "Also accept requests signed with ACCESS_KEY:SECRET (another account's keys)");
  CLI11_PARSE(app, argc, argv);
  options.check_clock = !no_clock_check;
  if (!add_extra_keys(extra_keys, options)) {
    std::cerr << "--extra-key wants ACCESS_KEY:SECRET\n";
    return 2;
  }

  sandbox::world world;
  std::vector<sandbox::fault> faults;
  // A bad option value or scenario exits with 2, a failed bind in serve() with 1.
  try {
    load_scenario(scenario_file, world, faults);
  } catch (const std::exception& e) {
    std::cerr << "ostrel-ec2-sandbox: " << scenario_file << ": " << e.what() << "\n";
    return 2;
  }
  return serve(std::move(world), std::move(faults), options);
}
