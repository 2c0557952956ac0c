// The progress of a background task, shared by both task bases and the application's slots, and the
// bound within which a stopped worker must end before it is abandoned.
#pragma once
#include <QMetaType>

#include <cstdint>

enum TaskStatus : int {
  kTaskIdle = 0,      // never started, finished or reset
  kTaskRunning = 2,
  kTaskPaused = 3,    // set only by TaskBase::Pause
  kTaskTimedOut = 4,  // the time-out passed; the worker may still run
};
Q_DECLARE_METATYPE(TaskStatus)

// Threads are never killed: a stop sets the task's stop flag and waits this long for the worker, then
// abandons it (logged) and drops what it reports later.
constexpr uint32_t kTaskStopBoundMs = 3000;

// Registers "TaskStatus" for queued signals; the task bases call it, the application may too.
void RegisterTaskStatusMetaType();
