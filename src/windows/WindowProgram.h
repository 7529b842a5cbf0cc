#pragma once

#include <functional>

namespace App {
struct Config;
}

// The window program's run once its command line is answered: the application with its names and
// icon, the end signals, the run's trace, the configuration and the start-up window, until the run
// ends. `prepare`, when given, runs once the window set has its configuration and before the first
// window is made: it may change that configuration (the tests' servers, scale and deadlines) and the
// windows' own settings. tarvex-pc gives none.
int runWindowProgram(int& argc, char** argv, const std::function<void(App::Config&)>& prepare = {});
