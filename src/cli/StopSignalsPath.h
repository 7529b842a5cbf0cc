#pragma once
// The file a second stop removes before the process ends at once, shared by both platforms' handlers.
namespace Cli {
// Written before the handler can see it; read only in the handler.
extern char abruptPath[4096];
}  // namespace Cli
