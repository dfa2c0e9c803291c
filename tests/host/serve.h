// The test host's page server: the embedded front end over HTTP and the bridge over a
// WebSocket, both on 127.0.0.1 only, so that a browser can run the real page against the real
// back end.
//
//   GET /index.html (and every other embedded file)      the files, with the page's policy
//   GET /bridge?token=TOKEN, upgraded to a WebSocket     requests and answers as JSON text
//                                                        frames, and every event
//
// The token is random per run; a WebSocket without it is refused. Thread-safe; the server runs
// on a thread of its own; the host may outlive it (late answers are dropped).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "tests/host/headless.h"

namespace test_host {

class PageServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  static base::Result<std::unique_ptr<PageServer>> start(Host& host, unsigned short port);
  ~PageServer();

  unsigned short port() const;
  const std::string& token() const;
  // The page's address, token included: http://127.0.0.1:PORT/index.html#token=TOKEN
  std::string url() const;

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_host
