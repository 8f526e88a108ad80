// The temporary files of the runs in progress, where a signal handler can
// reach them: a signal that ends the program at once removes them first.
#pragma once

// Makes the safe output tell every temporary file it makes and gives up.
void WatchTemporaryFiles();

// Removes every temporary file in progress. Async-signal-safe.
void RemoveTemporaryFiles();
