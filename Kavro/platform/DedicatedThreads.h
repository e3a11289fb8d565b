#pragma once

// Long blocking work (a model's download, unpack and load) runs on a thread of its own, so that
// the shared pool keeps its threads for short work. The threads are counted, so that a quitting
// app can wait for them, boundedly.

#include <QDeadlineTimer>

#include <functional>
#include <string>

namespace Kavro {

// Runs `work` on a new thread named `name` (at most 15 characters show) and returns at once.
// Throws std::system_error when no thread can be made; the work is then not counted.
void startDedicatedThread(const std::string& name, std::function<void()> work);

// For tests: the next `count` starts fail as when the system has no thread to give.
void refuseDedicatedThreadStartsForTesting(int count);

// Dedicated threads whose work has not ended yet.
int runningDedicatedThreads();

// Waits until the work of every dedicated thread has ended or the deadline has passed; true when
// none is left.
bool waitForDedicatedThreads(QDeadlineTimer deadline);

}  // namespace Kavro
