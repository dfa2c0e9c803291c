/*
 * Downloads one address per call by running an asynchronous HTTPS request to its end on an event
 * loop of its own, so the calling thread blocks until there is a body or an error. Loop, client
 * and answer are locals of the returned function, so calls share nothing.
 */
#include "lib/update_fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "https.h"

namespace app_lib {

shell::update::Fetch update_fetch() {
  return [](const std::string& url, std::size_t max_bytes, std::chrono::seconds timeout) -> base::Result<std::string> {
    namespace https = qor_shared::https;
    if (!shell::update::allowed_url(url)) return base::fail("the address is not a secure web address");
    https::Options options;
    options.connect_timeout = std::chrono::seconds(15);
    options.total_timeout = timeout;
    options.body_limit = max_bytes;
    // The client serves a single request, so an idle connection would have no next user.
    options.max_idle_per_host = 0;
    // The loop outlives the client, whose connections belong to it.
    boost::asio::io_context loop;
    auto client = https::Client::create(options);
    if (!client) return base::fail(client.error());
    std::optional<base::Result<https::Response>> answer;
    https::Request request;
    request.url = url;
    boost::asio::co_spawn(loop, (*client)->send(std::move(request)),
                          [&answer](std::exception_ptr error, base::Result<https::Response> result) {
                            // An exception that ends the request arrives here as a pointer; it
                            // becomes an ordinary error and its text is dropped.
                            if (error) {
                              answer = base::fail("unexpected failure");
                            } else {
                              answer = std::move(result);
                            }
                          });
    loop.run();
    client->reset();
    // Still empty if the loop ran out of work before the completion handler was called.
    if (!answer) return base::fail("the request did not finish");
    if (!*answer) return base::fail(answer->error());
    if ((*answer)->status != 200) return base::fail("the server answered HTTP " + std::to_string((*answer)->status));
    // The body is a result of its own and can have failed even under status 200, so it is checked
    // before it is moved out.
    if (!(*answer)->body) return base::fail((*answer)->body.error());
    return std::move(*(*answer)->body);
  };
}

}  // namespace app_lib
