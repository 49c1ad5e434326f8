// ConnectionRegistry: the open connections, which of them are idle, and room for newcomers.
//
// It counts the connections open against a limit, keeps those that are idle (no call started, no
// reply pending) in the order they became idle, and lists every one of them for a stop. At the
// limit a newcomer takes the place of the connection idle longest, which is marked evicted (the
// caller closes it); only when none is idle is the newcomer refused. Thread-safe; it never calls
// into a connection itself, so its lock is never held while a connection's code runs.
#ifndef TALKERY_SERVER_CONNECTION_REGISTRY_H_
#define TALKERY_SERVER_CONNECTION_REGISTRY_H_

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace server {

// What the server asks of a registered connection; each may be called from any thread.
class RegisteredConnection {
 public:
  virtual ~RegisteredConnection() = default;
  // Closes it to make room for a newcomer.
  virtual void Evict() = 0;
  // The server is stopping: finish what has arrived, then close.
  virtual void BeginStop() = 0;
};

class ConnectionRegistry {
 public:
  using Member = RegisteredConnection;

  explicit ConnectionRegistry(std::size_t limit) : limit_(limit) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  enum class Admission { kAdmitted, kRefused };
  // Admits `member` as idle. At the limit, the member idle longest is marked evicted and returned
  // in `evicted` (empty when it is going away by itself) for the caller to Evict, and `member`
  // takes its place; when none is idle, `member` is refused and not registered.
  Admission Admit(const std::shared_ptr<Member>& member, std::shared_ptr<Member>& evicted);
  // Moves `member` in or out of the idle list (a member that turns idle goes to its end). Returns
  // false when it has been evicted or is not registered: then it is closing.
  bool SetIdle(const Member& member, bool idle);
  // Forgets a member (closed); no-op for one not registered.
  void Remove(const Member& member);
  // Every member still registered, evicted ones included.
  std::vector<std::shared_ptr<Member>> All() const;

  std::size_t open() const;  // registered and not evicted
  std::size_t idle() const;
  std::size_t limit() const { return limit_; }

 private:
  struct Entry {
    std::weak_ptr<Member> member;
    bool evicted = false;
    bool idle = false;
    std::list<const Member*>::iterator idle_position;
  };

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<const Member*, Entry> entries_;  // guarded by mutex_
  std::list<const Member*> idle_;                     // guarded by mutex_: idle longest first
  std::size_t open_ = 0;                              // guarded by mutex_
};

}  // namespace server

#endif  // TALKERY_SERVER_CONNECTION_REGISTRY_H_
