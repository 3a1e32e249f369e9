// The durable part of saving resume data, off the event loop: a sync of the data file, then the
// atomic replacement of the resume file (storage_interface::Sync, then ReplaceWholeFile). Both wait for
// the disk, for tens of milliseconds on a busy one, and the event loop that feeds every connection
// must not wait with them.
//
// One save at a time on one thread of the saver's own (started with the first save): Submit refuses
// while a save runs, and the caller submits newer data at its next tick instead of queueing. The
// record submitted must describe only bytes already written: the sync that follows covers them, so
// the pieces a resume file claims are on the disk before the file is.
//
// Threads: Submit, Busy, Take and Wait are called from the download's event-loop thread. The
// storage is used by the saving thread (Sync, ReplaceWholeFile) while the event loop goes on writing
// (WriteAt); anything else on it (Resize, Close, deleting it) waits for Wait() first. A download
// ends the thread when its run ends (Shutdown), and the destructor does too.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class storage_interface;

class ResumeSaver {
 public:
  struct Outcome {
    bool synced = false;    // the data file's sync succeeded
    int syncError = 0;      // its errno when it did not
    bool replaced = false;  // the resume file holds `bytes`
    std::string why;        // why the replacement failed
    std::string bytes;      // the record submitted
  };

  ResumeSaver() = default;
  ~ResumeSaver();
  ResumeSaver(const ResumeSaver&) = delete;
  ResumeSaver& operator=(const ResumeSaver&) = delete;

  // Starts saving `bytes` to `path` after a sync of `storage`; false when a save is still running.
  bool Submit(storage_interface* storage, const std::wstring& path, std::string bytes);
  bool Busy();
  // The outcome of the last save once it has ended, handed out once; false while running or when
  // there is none to hand out.
  bool Take(Outcome& out);
  // Until no save runs.
  void Wait();
  // Waits for a running save and ends the thread (the next Submit starts another); an outcome not
  // taken yet stays.
  void Shutdown();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  bool running_ = false;  // a job has been submitted and not finished
  bool hasOutcome_ = false;
  storage_interface* storage_ = nullptr;
  std::wstring path_;
  std::string bytes_;
  Outcome outcome_;
};
