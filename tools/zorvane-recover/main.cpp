// zorvane-recover: makes the staging file of a take whose encoder died into
// a plain MP4 at a new name, and says what it holds.
//
//   zorvane-recover STAGING_FILE DESTINATION.mp4
//
// Success: one JSON line {"path":...,"frames":N,"duration":S} on standard
// output, status 0. Failure: one line on standard error, status 1, and the
// staging file as it was (unless only the final move failed, which the line
// says).
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "mp4/movie_recovery.h"
#include "version.h"

int main(int argc, char** argv) {
  CLI::App app{"Turns the staging file of a take whose encoder process died into a plain MP4.\n"
               "Every whole fragment is kept; the destination is never replaced.",
               "zorvane-recover"};
  std::string staging;
  std::string destination;
  app.add_option("STAGING_FILE", staging, "the take's staging file (DESTINATION.ID.partial)")->required();
  app.add_option("DESTINATION", destination, "where the recovered movie goes; must not exist")->required();
  app.set_version_flag("--version", std::string("zorvane-recover ") + zorvane::kVersionDescription);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    std::cerr << "zorvane-recover: " << error.what() << " (see --help)\n";
    return 1;
  }

  zorvane::RecoveryResult result = zorvane::recoverMovie(staging, destination);
  if (!result.movie) {
    std::cerr << "zorvane-recover: " << result.error << "\n";
    return 1;
  }
  nlohmann::json line = {
      {"path", result.movie->path}, {"frames", result.movie->frames}, {"duration", result.movie->duration}};
  std::cout << line.dump() << std::endl;
  return 0;
}
