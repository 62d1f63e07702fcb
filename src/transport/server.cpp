/*
 * Runs a socket server: a listener thread accepts clients, turns away those over a limit and gives
 * each of the rest a thread that calls Process until the connection ends. The listener owns the
 * connection objects in FConnections, which its own thread works on without a lock; FList, under
 * FLock, holds the connections that have begun to run. Log lines and change events travel through
 * the main queue under a guard. A stop goes downwards: the server terminates and joins the
 * listener, which terminates and joins its connections, and the queue is drained before the
 * listener is freed.
 */
#include "transport/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "support/date_time.h"
#include "support/log.h"
#include "support/memory_return.h"
#include "support/metrics.h"
#include "transport/descriptor_reserve.h"
#include "transport/tls.h"

namespace qm {

namespace {

// Process-wide connection numbers: unique across all listeners.
std::atomic<std::uint32_t> gConnectionCounter{0};

// How often (at least) the listener looks for opening connections past their deadline (ms).
constexpr int kOpeningCheckMs = 250;

constexpr std::string_view kBusy = "Server busy: too many connections";
constexpr std::string_view kOutOfDescriptors = "Server busy: out of descriptors";

}  // namespace

// ---- TmnThread ----

TmnThread::~TmnThread() {
  // A thread that frees its own object cannot join itself, so it detaches. By the time this runs
  // the derived parts are gone, which is why derived classes whose Execute uses them terminate and
  // wait in their own destructors.
  if (FJoinable) {
    FJoinable = false;
    if (pthread_equal(FHandle, pthread_self()))
      pthread_detach(FHandle);
    else
      pthread_join(FHandle, nullptr);
  }
}

void* TmnThread::Run(void* Self) {
  auto* thread = static_cast<TmnThread*>(Self);
  try {
    thread->Execute();
  } catch (...) {
    // An exception leaving the work method ends the thread, never the process.
  }
  // The thread's last touch of the object: whoever sees the flag set has only a returning thread
  // left to join.
  thread->FFinished = true;
  return nullptr;
}

void TmnThread::Start() {
  // A thread not yet joined blocks a second start, even when its work has already ended.
  if (FJoinable)
    return;
  // A thread of its own rather than std::thread: connection threads ask for a smaller stack
  // than the system's 8 MiB, and std::thread cannot.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (FStackSize != 0)
    pthread_attr_setstacksize(&attributes, FStackSize);
  const int error = pthread_create(&FHandle, &attributes, &TmnThread::Run, this);
  pthread_attr_destroy(&attributes);
  // FJoinable is still false, so the destructor will not join a thread that was never made.
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "Thread not started");
  FJoinable = true;
}

// Returns at once when the thread was never started, was already waited for, or is the caller
// itself.
void TmnThread::WaitFor() {
  if (FJoinable && !pthread_equal(FHandle, pthread_self())) {
    // Cleared before the join so that the destructor does not join a second time.
    FJoinable = false;
    pthread_join(FHandle, nullptr);
  }
}

// ---- TmnConnections ----

int TmnConnections::Count() {
  TLockGuard lock(FLock);
  return static_cast<int>(FList.size());
}

std::string TmnConnections::Port() {
  TLockGuard lock(FLock);
  return FPort;
}

void TmnConnections::SetPort(const std::string& Value) {
  TLockGuard lock(FLock);
  FPort = Value;
}

void TmnConnections::Add(TmnConnection* Connection) {
  TLockGuard lock(FLock);
  FList.push_back(Connection);
}

void TmnConnections::Remove(TmnConnection* Connection) {
  TLockGuard lock(FLock);
  // A pointer that is not listed changes nothing. That happens when the listener's DropConnections
  // has emptied the list before a connection's thread gets here.
  FList.erase(std::remove(FList.begin(), FList.end(), Connection), FList.end());
}

// ---- TmnConnection ----

void TmnConnection::Execute() {
  // Taken on the connection's own thread, so numbers start at 1 and follow the order in which
  // threads begin, not the order of acceptance.
  FID = ++gConnectionCounter;
  if (FOwner != nullptr)
    FOwner->Add(this);
  try {
    // If this raises, no Process runs, but Unprepare, the removal from the owner and Finish still
    // do.
    Prepare();
    while (!Terminated() && Connected()) {
      try {
        // An Exception raised here goes to HandleException, and the loop goes on while the stream
        // is connected. Another type, or anything HandleException itself lets out, ends the loop.
        Process();
      } catch (const Exception& e) {
        HandleException(e);
      }
    }
  } catch (...) {
    // Anything but the system's own exceptions ends the connection.
  }
  try {
    Unprepare();
  } catch (...) {
  }
  if (FOwner != nullptr)
    FOwner->Remove(this);
  Finish();
}

// ---- TmnServerConnection ----

TmnServerConnection::TmnServerConnection(TmnConnections* Owner,
                                         std::unique_ptr<TmnConnectionStream> Stream)
    : TmnConnection(Owner), FStream(std::move(Stream)) {
  SetStackSize(kStackSize);
}

TmnServerConnection::~TmnServerConnection() {
  // Stops and joins while this class is still whole, since Execute calls its virtual methods and
  // uses FStream. A subclass with state of its own that Process uses has to do the same in its
  // destructor.
  Terminate();
  WaitFor();
}

bool TmnServerConnection::Connected() {
  return FStream && FStream->Connected();
}

void TmnServerConnection::Disconnect() {
  if (FStream)
    FStream->Disconnect();
}

// Moves the stream out under the lock that Terminate takes, so another thread's Terminate either
// aborts a stream that still exists or finds none. The caller owns the result, which may be null.
std::unique_ptr<TmnConnectionStream> TmnServerConnection::Detach() {
  std::lock_guard<std::mutex> lock(FStreamLock);
  return std::move(FStream);
}

void TmnServerConnection::Terminate() {
  // The flag comes before the abort: a thread woken from a blocked read then finds Terminated true
  // and leaves its loop.
  TmnConnection::Terminate();
  std::lock_guard<std::mutex> lock(FStreamLock);
  if (FStream)
    FStream->Abort();
}

TmnListener* TmnServerConnection::Listener() const {
  // Null when there is no owner or the owner is not a listener, so callers test it.
  return dynamic_cast<TmnListener*>(FOwner);
}

void TmnServerConnection::Prepare() {
  if (FStream)
    FStream->Prepare();
}

bool TmnServerConnection::LeaveOpening() {
  // The exchange lets exactly one caller win, whether that is Finish on the connection's thread or
  // the listener closing a late opening. The opening counts are therefore lowered once per
  // connection.
  if (!FOpening.exchange(false))
    return false;
  if (TmnListener* listener = Listener())
    listener->OpeningEnded(FRemoteIP);
  return true;
}

void TmnServerConnection::Finish() {
  // A connection that ends while still opening gives its place back here.
  LeaveOpening();
  // The connection is done: its stream is disconnected and freed at once; the thread object
  // itself is freed by its listener.
  std::unique_ptr<TmnConnectionStream> stream = Detach();
  if (stream)
    stream->Disconnect();
  ++TServerMetrics::Instance().ConnectionsClosed;
}

// ---- TmnListener ----

TmnListener::TmnListener() : FGuard(std::make_shared<TMainQueueGuard>()) {}

TmnListener::~TmnListener() {
  // The order matters: the thread queues calls until its very end, so it is joined before the
  // guard is revoked. Revoke then waits for a call in progress and turns those still queued into
  // no-ops.
  Terminate();
  WaitFor();
  FGuard->Revoke();
}

void TmnListener::QueueToMain(std::function<void()> Call) {
  // Calls that capture the listener have to pass through here, because the guard is what stops
  // them once it is gone.
  TMainQueue::Instance().Queue(std::move(Call), FGuard);
}

void TmnListener::Terminate() {
  TmnConnections::Terminate();
  {
    // CloseSocket frees the socket under this same lock, so it cannot vanish during the abort.
    TLockGuard lock(FLock);
    if (FSocket)
      FSocket->Abort();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TmnListener::Add(TmnConnection* Connection) {
  {
    // From starting to listed in one step under the list's lock: Occupied never counts the
    // connection twice (which refused a client of a server that was not full).
    TLockGuard lock(FLock);
    FList.push_back(Connection);
    --FStarting;
  }
  DoChanged();
}

int TmnListener::Occupied() {
  // Started threads that have not listed themselves yet count too; otherwise a burst of clients
  // would slip past the limit. With a limit of 10, 8 listed and 2 starting make 10, and the next
  // client is refused.
  TLockGuard lock(FLock);
  return static_cast<int>(FList.size()) + FStarting;
}

void TmnListener::Remove(TmnConnection* Connection) {
  TmnConnections::Remove(Connection);
  DoChanged();
}

void TmnListener::Signal() {
  {
    TLockGuard lock(FEventLock);
    // The flag stays set, so a waiter that comes after the signal returns at once.
    FSignalled = true;
  }
  FEvent.notify_all();
}

bool TmnListener::WaitForStart() {
  TUniqueLock lock(FEventLock);
  // The loop absorbs wake-ups that come without a signal. Execute also signals when it fails, so a
  // bind error ends the wait and the result is then false.
  while (!FSignalled)
    FEvent.wait(lock.Standard());
  return FListening;
}

void TmnListener::CloseSocket() {
  TLockGuard lock(FLock);
  FListening = false;
  if (FSocket) {
    FSocket->Close();
    FSocket.reset();
  }
}

void TmnListener::Execute() {
  std::exception_ptr failure;
  try {
    if (!Terminated()) {
      // Bind works on this local copy, and what it leaves there becomes the port that Port() and
      // the log report.
      std::string port = Port();
      int error = 0;
      std::unique_ptr<TmnCustomSocket> socket;
      WallSocket().Bind(FOptions, FTimeout, port, FAddress, socket, error);
      if (!socket || !socket->Active())
        throw EmnStreamException("Bind fail [" + std::to_string(error) + "] on port " + port +
                                 " address " + FAddress);
      SetPort(port);
      {
        // Other threads reach the socket through this lock to abort it. This thread alone sets and
        // frees it, so its own uses below need no lock.
        TLockGuard lock(FLock);
        FSocket = std::move(socket);
      }
      FSocket->Prepare();
      // A Terminate that came before the socket was kept found nothing to abort.
      FListening = FSocket->Listen() == erSuccess && FSocket->Active() && !Terminated();
    }
    if (FListening) {
      DoChanged();
      DoStarted();
      Log("Server " + (FServer ? FServer->Name() : std::string()) + " started at port: " + Port() +
          (FOptions.Contains(soSSL) ? " Secured" : ""));
    }
    Signal();
    TDescriptorReserve reserve;
    while (FListening && !Terminated()) {
      // Short waits: opening connections past their deadline are closed between two of them.
      const TmnError wait = FSocket->Select(std::min(FTimeout, kOpeningCheckMs), slRead);
      if (Terminated() || !FSocket->Active())
        break;
      std::unique_ptr<TmnCustomSocket> accepted;
      if (wait == erSuccess) {
        int accept_error = 0;
        try {
          // Cleared first, so a null result that sets no error is not blamed on an older one. The
          // value is copied right after Accept, before other calls can overwrite it.
          errno = 0;
          accepted = FSocket->Accept(FOptions, FTimeout);
          accept_error = errno;
          if (accepted) {
            accepted->SetSendTimeout(FSendTimeout);
            CheckCertificate();
            accepted->SetContext(Context);
          }
        } catch (...) {
        }
        // A listening socket that can no longer accept at all (shut down, closed under us)
        // ends the listener; the server then learns it was lost.
        if (!accepted && (accept_error == EBADF || accept_error == EINVAL ||
                          accept_error == ENOTSOCK || accept_error == EOPNOTSUPP))
          throw EmnStreamException("Accept failed [" + std::to_string(accept_error) + "]");
        // Out of descriptors, or nearly: the client is told so at once rather than left in the
        // backlog for ever.
        if (accepted && reserve.Crowded(accepted->Handle())) {
          Refuse(*accepted, kOutOfDescriptors);
          accepted.reset();
          Log("Connection refused: out of descriptors");
        } else if (!accepted && (accept_error == EMFILE || accept_error == ENFILE) &&
                   reserve.RefuseOne(FSocket->Handle(), kOutOfDescriptors))
          Log("Connection refused: out of descriptors");
        // Readable but nothing to accept: do not spin on it.
        else if (!accepted)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!Terminated()) {
        if (FServer != nullptr)
          FServer->CheckIdle();
        ReapFinished();
        // Openings past their deadline give up their places before the new client is measured
        // against the limits.
        CloseLateOpenings();
        if (accepted)
          StartConnection(std::move(accepted));
      }
      ReapFinished();
      std::this_thread::yield();
    }
  } catch (const Exception& e) {
    Log(e.Message());
    // Kept until the clean-up below is done and rethrown then; TmnThread::Run finally swallows it.
    failure = std::current_exception();
  } catch (const std::exception& e) {
    Log(e.what());
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Read before the clean-up: a stop that arrives during it must not hide that the listener ended
  // by itself.
  const bool lost = !Terminated();
  // Connection threads are joined before FreeContext, because their sockets were given Context.
  DropConnections();
  CloseSocket();
  FreeContext();
  DoChanged();
  // Releases WaitForStart when an exception skipped the first signal; otherwise it changes
  // nothing.
  Signal();
  // Ended by anything but a stop: whoever runs the server must know, since nothing listens.
  if (lost && FServer != nullptr)
    FServer->DoListenerLost();
  if (failure)
    std::rethrow_exception(failure);
}

// Checks the client in turn against blocked addresses, openings per address, connections in total
// and openings in total. The first three refuse the newcomer, while the last makes room by closing
// the oldest opening. A limit of 0 or less turns its check off.
void TmnListener::StartConnection(std::unique_ptr<TmnCustomSocket> Socket) {
  const std::string address = Socket->GetRemoteAddress();
  const std::uint64_t now = TickCount64();
  // An address that keeps sending wrong passwords is answered at once, with no thread and no
  // slot spent on it.
  if (FAddressGuard.Blocked(address, now)) {
    ++TServerMetrics::Instance().RefusedPassword;
    Refuse(*Socket, "Invalid Headers");
    // Adding 999 rounds up to whole seconds: 1 ms left reads as 1 s, and 1500 ms as 2 s.
    LogAbout(address, address + ": refused, blocked after wrong passwords for " +
                          std::to_string((FAddressGuard.BlockedFor(address, now) + 999) / 1000) +
                          " s more");
    return;
  }
  bool address_full = false;
  {
    TLockGuard lock(FOpeningLock);
    const auto it = FOpeningByAddress.find(address);
    // With a limit of 3, three connections still opening refuse a fourth from that address;
    // connections that have finished opening no longer count.
    address_full = FMaxOpeningPerAddress > 0 && it != FOpeningByAddress.end() &&
                   it->second >= FMaxOpeningPerAddress;
  }
  if (address_full) {
    ++TServerMetrics::Instance().RefusedBusy;
    Refuse(*Socket, kBusy);
    LogAbout(address, "Connection refused: " + std::to_string(FMaxOpeningPerAddress) +
                          " connections from " + address + " still opening");
    return;
  }
  // Read once, so the check and the log line use the same number.
  const int max_connections = FMaxConnections;
  if (max_connections > 0 && Occupied() >= max_connections) {
    ++TServerMetrics::Instance().RefusedBusy;
    // Full: say so in the reply a client reads first, then close.
    Refuse(*Socket, kBusy);
    Log("Connection refused: " + std::to_string(max_connections) + " connections already");
    return;
  }
  if (FMaxOpening > 0) {
    int opening = 0;
    {
      // Released before CloseOldestOpening, which takes the same lock again by way of LeaveOpening
      // and OpeningEnded.
      TLockGuard lock(FOpeningLock);
      opening = FOpeningCount;
    }
    // The oldest has had the most time: a client that means to talk has long spoken.
    if (opening >= FMaxOpening)
      CloseOldestOpening();
  }
  // Whatever goes wrong while one connection is set up (no thread, no memory) costs that
  // connection only: the listener goes on.
  TmnServerConnection* connection = nullptr;
  try {
    connection = AcceptSocket(std::move(Socket));
    // Null means that AcceptSocket has dealt with the failure and nothing was counted yet.
    if (connection != nullptr) {
      {
        TLockGuard lock(FOpeningLock);
        // Raised before FOpening is set, because LeaveOpening lowers the counts only when it finds
        // that flag. A failure in between is then never subtracted without having been added.
        ++FOpeningByAddress[connection->RemoteIP()];
        ++FOpeningCount;
      }
      connection->FStartTick = now;
      connection->FOpening = true;
      // Raised before Start, since the new thread lowers it again in Add, possibly before Start
      // returns.
      ++FStarting;
      // Counted before the thread can end (and count itself closed).
      ++TServerMetrics::Instance().ConnectionsAccepted;
      try {
        connection->Start();
      } catch (...) {
        // The thread never ran, so neither Add nor Finish will settle these two counts. The
        // opening counts are given back by DiscardConnection.
        ++TServerMetrics::Instance().ConnectionsClosed;
        --FStarting;
        throw;
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("Connection not started: ") + e.what());
    DiscardConnection(connection);
  } catch (...) {
    Log("Connection not started");
    DiscardConnection(connection);
  }
}

void TmnListener::Refuse(TmnCustomSocket& Socket, std::string_view Text) {
  std::int64_t count = static_cast<std::int64_t>(Text.size());
  // This runs on the listener's thread, where a slow send would hold up every other client, so the
  // limit is set before sending.
  Socket.LimitSend(1000);
  Socket.Send(Text.data(), count);
  Socket.Close();
}

void TmnListener::OpeningEnded(const std::string& Address) {
  TLockGuard lock(FOpeningLock);
  --FOpeningCount;
  const auto it = FOpeningByAddress.find(Address);
  // Dropping an address at zero keeps the map to those with openings now, rather than every
  // address ever seen.
  if (it != FOpeningByAddress.end() && --it->second <= 0)
    FOpeningByAddress.erase(it);
}

void TmnListener::CloseLateOpenings() {
  const std::uint64_t now = TickCount64();
  // Not at every accept of a flood: a look every check interval is precise enough.
  if (FOpeningTimeout <= 0 || now - FLastOpeningCheck < static_cast<std::uint64_t>(kOpeningCheckMs))
    return;
  FLastOpeningCheck = now;
  for (auto& connection : FConnections) {
    // LeaveOpening comes last because it changes state: it claims the connection, and returns
    // false if that one finished opening in the meantime. With a timeout of 10000 ms, a start at
    // tick 5000 is left alone at 14999 and closed at 15000.
    if (!connection->Opening() || connection->Finished() ||
        now - connection->FStartTick < static_cast<std::uint64_t>(FOpeningTimeout) ||
        !connection->LeaveOpening())
      continue;
    const std::string address = connection->RemoteIP();
    connection->Terminate();  // wakes its read: the thread ends and closes the socket
    LogAbout(address, "Connection from " + address + " closed: not opened within " +
                          std::to_string(FOpeningTimeout / 1000) + " s");
  }
}

void TmnListener::CloseOldestOpening() {
  // FConnections is in the order of acceptance.
  for (auto& connection : FConnections) {
    // Connections that have ended or finished opening are passed over, so the first one claimed is
    // the oldest still opening. If there is none, nothing is closed.
    if (connection->Finished() || !connection->LeaveOpening())
      continue;
    const std::string address = connection->RemoteIP();
    // Not waited for: the thread ends by itself and ReapFinished frees it on a later round.
    connection->Terminate();
    LogAbout(address, "Connection from " + address + " closed: " + std::to_string(FMaxOpening) +
                          " connections opening, it was the oldest");
    return;
  }
}

void TmnListener::LogAbout(const std::string& Address, const std::string& Text) {
  int skipped = 0;
  // The address guard decides whether this address may log now and hands back how many lines it
  // held back since, which are then mentioned in the text.
  if (!FAddressGuard.TakeLogTurn(Address, TickCount64(), skipped))
    return;
  Log(skipped == 0 ? Text
                   : Text + " (" + std::to_string(skipped) + " more about " + Address +
                         " not logged in the last minute)");
}

void TmnListener::DiscardConnection(TmnServerConnection* Connection) {
  if (Connection == nullptr)
    return;
  // Done while the object still exists; it changes nothing if the failure came before the
  // connection was marked as opening.
  Connection->LeaveOpening();
  auto it = std::find_if(FConnections.begin(), FConnections.end(),
                         [Connection](const auto& c) { return c.get() == Connection; });
  if (it != FConnections.end())
    FConnections.erase(it);  // never started: freeing it closes its socket
}

TmnServerConnection* TmnListener::AcceptSocket(std::unique_ptr<TmnCustomSocket> Socket) {
  // Thrown outside the try, so it reaches StartConnection; failures while building the connection
  // are logged here and give null.
  if (!Socket)
    throw EmnStreamException("socket is null");
  try {
    // Address and options are read now because the socket is moved into the stream below.
    const std::string remote_ip = Socket->GetRemoteAddress();
    const bool secure = Socket->Options().Contains(soSSL);
    std::unique_ptr<TmnServerConnection> connection =
        DoCreateConnection(DoCreateStream(std::move(Socket)));
    if (!connection)
      return nullptr;
    connection->SetRemoteIP(remote_ip);
    connection->SetIsSecure(secure);
    // Appending keeps the order of acceptance that CloseOldestOpening relies on. The returned
    // pointer stays valid when the vector grows, since only the owners move and not the
    // connections.
    FConnections.push_back(std::move(connection));
    return FConnections.back().get();
  } catch (const std::exception& e) {
    Log(e.what());
    return nullptr;
  }
}

std::unique_ptr<TmnConnectionStream> TmnListener::DoCreateStream(
    std::unique_ptr<TmnCustomSocket> Socket) {
  auto stream = std::make_unique<TmnSocketStream>(std::move(Socket));
  TmnsoOptions options = FOptions;
  // A secure server makes its streams secure even if the listener's own options lack soSSL.
  if (FServer != nullptr && FServer->IsSecure())
    options.Include(soSSL);
  stream->SetOptions(options);
  return stream;
}

std::unique_ptr<TmnServerConnection> TmnListener::DoCreateConnection(
    std::unique_ptr<TmnConnectionStream> Stream) {
  return std::make_unique<TmnServerConnection>(this, std::move(Stream));
}

void TmnListener::ReapFinished() {
  // What connections freed goes back to the system as they are reaped, or (at most once a
  // second) on a later round.
  ReturnFreedMemoryIfDue();
  std::vector<std::unique_ptr<TmnServerConnection>> finished;
  for (auto& connection : FConnections)
    if (connection->Finished())
      finished.push_back(std::move(connection));
  if (finished.empty())
    return;
  // Moving the finished ones out left null owners behind. std::remove keeps the survivors in their
  // order, which CloseOldestOpening needs.
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), nullptr),
                     FConnections.end());
  finished.clear();  // joins each (already ended) thread and frees it
  NoteMemoryFreed();
  ReturnFreedMemoryIfDue();
}

void TmnListener::DropConnections() {
  std::vector<std::unique_ptr<TmnServerConnection>> all = std::move(FConnections);
  FConnections.clear();
  {
    TLockGuard lock(FLock);
    FList.clear();
  }
  // Ask all first, then wait: each wait is then short. No lock is held while waiting.
  for (auto& connection : all)
    connection->Terminate();
  // A connection's thread takes FLock in Remove as it ends, so waiting with that lock held could
  // block both sides.
  for (auto& connection : all)
    connection->WaitFor();
  all.clear();
}

void TmnListener::Log(const std::string& Text) {
  {
    TLockGuard lock(FLogLock);
    FLogMessages.push_back(Text);
  }
  // One delivery empties the whole list, so a later one may find nothing left to do.
  QueueToMain([this] { DeliverLog(); });
}

void TmnListener::DeliverLog() {
  while (true) {
    std::string line;
    {
      // Released before DoLog, so a handler that logs again does not block on it.
      TLockGuard lock(FLogLock);
      if (FLogMessages.empty())
        return;
      line = std::move(FLogMessages.front());
      FLogMessages.pop_front();
    }
    if (FServer != nullptr)
      FServer->DoLog(line);
  }
}

void TmnListener::DoChanged() {
  QueueToMain([this] {
    if (FServer != nullptr)
      FServer->DoChanged(this);
  });
}

void TmnListener::DoStarted() {
  QueueToMain([this] {
    if (FServer != nullptr)
      FServer->DoStarted(this);
  });
}

// ---- TmnServer ----

TmnServer::TmnServer() = default;

TmnServer::~TmnServer() {
  // Set first, so the event handlers stay silent during the stop. Virtual calls made from here
  // reach only TmnServer's own versions; a subclass that wants its hooks run has to call Stop in
  // its own destructor.
  FIsDestroying = true;
  Stop();
}

// Does nothing but the one-time DoInit when a listener already exists. A missing certificate or
// key file is logged and leaves the server stopped without an exception, whereas a system store
// name or a failed listener set-up raises.
void TmnServer::Start(bool WaitToStart) {
  if (!FPrepared) {
    DoInit();
    FPrepared = true;
  }
  if (FListener)
    return;
  DoBeforeOpen();
  DoBeforeStart();
  if (FIsSecure) {
    // Refused before anything else: the text after "system:" is no file to look for.
    if (IsSystemStoreCertificate(CertificateFile))
      throw EmnOpenSSLException(SystemStoreRefusal(CertificateFile));
    std::error_code ec;
    const std::string certificate = CertificateFilePath(CertificateFile);
    // With an error code passed, exists does not throw: a path that cannot be examined counts as
    // missing.
    if (!certificate.empty() && !std::filesystem::exists(certificate, ec)) {
      Log("CertificateFile not exists:" + CertificateFile);
      return;
    }
    if (!PrivateKeyFile.empty() && !std::filesystem::exists(PrivateKeyFile, ec)) {
      Log("PrivateKeyFile not exists:" + PrivateKeyFile);
      return;
    }
  }
  try {
    FListener = CreateListener();
    // Everything from here to PrepareContext is set before the listener's thread starts and reads
    // it.
    FListener->SetServer(this);
    FListener->SetPort(FPort);
    FListener->SetAddress(FBind);
    TmnsoOptions options = FListener->Options();
    if (FReuseAddress)
      options.Include(soReuseAddr);
    if (FIsSecure)
      options.Include(soWaitBeforeRead).Include(soSSL);
    FListener->SetOptions(options);
    FListener->SetMaxConnections(FMaxConnections);
    FListener->SetMaxOpening(FMaxOpening);
    FListener->SetMaxOpeningPerAddress(FMaxOpeningPerAddress);
    FListener->SetOpeningTimeout(FOpeningTimeout);
    if (FSendTimeout)
      FListener->SetSendTimeout(*FSendTimeout);
    FListener->CertPassword = CertPassword;
    FListener->CertificateFile = CertificateFile;
    FListener->PrivateKeyFile = PrivateKeyFile;
    FListener->CertificateCheckInterval = CertificateCheckInterval;
    // Needs the certificate fields copied above. It runs on the caller's thread, so an error
    // raised here reaches whoever called Start.
    FListener->PrepareContext();
    DoStart();
    FListener->Start();
    if (WaitToStart)
      FListener->WaitForStart();
  } catch (...) {
    // Freeing the listener also ends and joins its thread if it was running, and a later Start can
    // try again.
    FListener.reset();
    throw;
  }
  FActive = true;
  DoAfterOpen();
}

void TmnServer::Stop() {
  // FIsStopping keeps a hook below that calls Stop again from running the shutdown twice.
  if (FListener && !FIsStopping) {
    FIsStopping = true;
    DoBeforeClose();
    DoStop();
    FListener->Terminate();
    FListener->WaitFor();
    // Copied for the log line, because the listener is gone by then.
    const std::string port = FListener->Port();
    // The calls the listener queued refer to it: they run (or are dropped) before it goes.
    TMainQueue::Instance().RunPending();
    // Calls that RunPending did not get to are dropped by the guard in the listener's destructor.
    FListener.reset();
    FActive = false;
    DoAfterClose();
    FIsStopping = false;
    Log("Server stopped at port: " + port);
  }
  // Runs at every Stop, even when there was no listener to end.
  DoStopped();
}

void TmnServer::Restart() {
  Stop();
  Start(false);
}

// Only asks the listener to end. The object stays until Stop, and until then Start returns without
// opening a new one.
void TmnServer::Disconnect() {
  if (FListener)
    FListener->Terminate();
}

void TmnServer::Wait() {
  if (FListener)
    FListener->WaitFor();
}

void TmnServer::Log(const std::string& Text) {
  DoLog(Text);
}

bool TmnServer::Log(bool Check, const std::string& Text) {
  if (Check)
    Log(Text);
  return Check;
}

// Called on the listener's thread while its Execute is still on the stack, so an override must
// leave a Stop to another thread.
void TmnServer::DoListenerLost() {
  Log("Listener ended without a stop: nothing listens on port " + UsedPort());
}

void TmnServer::CheckIdle() {
  const std::uint64_t now = TickCount64();
  // Called on every round of the listener's loop, but queues DoIdle only when more than
  // FIdleInterval ms have passed: at an interval of 1000, a gap of 1000 waits and 1001 queues.
  if (FListener && now - FIdleTick > static_cast<std::uint64_t>(FIdleInterval)) {
    FIdleTick = now;
    FListener->QueueToMain([this] { DoIdle(); });
  }
}

int TmnServer::Count() const {
  return FListener ? FListener->Count() : 0;
}

bool TmnServer::Connected() const {
  return FListener && FListener->Connected();
}

void TmnServer::SetActive(bool Value) {
  if (Value)
    Start(false);
  else
    Stop();
}

void TmnServer::SetPort(const std::string& Value) {
  if (FActive)
    throw EmnException("Can not change Port value when active");
  FPort = Value;
}

std::string TmnServer::UsedPort() const {
  // The running listener's port can differ from the configured one, as it is stored again after
  // Bind.
  return FListener ? FListener->Port() : FPort;
}

void TmnServer::SetBind(const std::string& Value) {
  if (FActive)
    throw EmnException("Can not change Address value when active");
  FBind = Value;
}

void TmnServer::SetName(const std::string& Value) {
  // Setting the same name is accepted even while active; SetPort and SetBind refuse any call then.
  if (Value == FName)
    return;
  if (FActive)
    throw EmnException("Server is active you cannot change the name");
  FName = Value;
}

std::unique_ptr<TmnListener> TmnServer::CreateListener() {
  return std::make_unique<TmnListener>();
}

// ---- TmnEventServer ----

void TmnEventServer::DoBeforeOpen() {
  // This and the handlers below share one pattern: the base step runs first, then the event,
  // unless it is unset or the server is being destroyed.
  TmnServer::DoBeforeOpen();
  if (OnBeforeOpen && !FIsDestroying)
    OnBeforeOpen(*this);
}

void TmnEventServer::DoAfterOpen() {
  TmnServer::DoAfterOpen();
  if (OnAfterOpen && !FIsDestroying)
    OnAfterOpen(*this);
}

void TmnEventServer::DoBeforeClose() {
  TmnServer::DoBeforeClose();
  if (OnBeforeClose && !FIsDestroying)
    OnBeforeClose(*this);
}

void TmnEventServer::DoAfterClose() {
  TmnServer::DoAfterClose();
  if (OnAfterClose && !FIsDestroying)
    OnAfterClose(*this);
}

void TmnEventServer::DoListenerLost() {
  TmnServer::DoListenerLost();
  // Runs on the listener's thread, unlike OnChanged and OnStarted, which come through the main
  // queue.
  if (OnListenerLost && !FIsDestroying)
    OnListenerLost(*this);
}

void TmnEventServer::DoLog(const std::string& Text) {
  TmnServer::DoLog(Text);
  // The listener's lines arrive through the main queue, but the server's own Log calls this
  // directly on the caller's thread, so the handler can be entered from more than one thread.
  if (OnLog && !FIsDestroying)
    OnLog(Text);
}

void TmnEventServer::DoChanged(TmnListener* Listener) {
  TmnServer::DoChanged(Listener);
  // The queued call holds the listener's guard meanwhile, so the reference stays valid until the
  // handler returns.
  if (OnChanged && !FIsDestroying && Listener != nullptr)
    OnChanged(*Listener);
}

void TmnEventServer::DoStarted(TmnListener* Listener) {
  TmnServer::DoStarted(Listener);
  if (OnStarted && !FIsDestroying && Listener != nullptr)
    OnStarted(*Listener);
}

}  // namespace qm
