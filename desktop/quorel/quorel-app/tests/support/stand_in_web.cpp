#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_stand_in/actors.hpp"
#include "quorel_stand_in/channel.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors {

namespace account {

AccountActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](AccountActorRequest request) {
        return std::visit(stand_in::Overload{
                              // The sign-in token is a secret: never in a log line.
                              [](request::Authorize&) {
                                  // The request parameter is unnamed, so this handler can't reach
                                  // the token at all. The key stays, with a fixed text, to keep
                                  // the recorded shape stable. The text goes to the observer as
                                  // well as the log, so a test can't compare tokens here.
                                  return stand_in::with("authorize", stand_in::Fields().text("token", "<redacted>"));
                              },
                              [](request::RefreshData&) { return stand_in::plain("refresh_data"); },
                              [](request::Logout&) { return stand_in::plain("logout"); },
                              [](request::SendFeedback& r) {
                                  // `texts` takes strings, so the paths are converted first, in
                                  // order and without checking that the files exist. No
                                  // attachments gives an empty array, while a missing `email` is
                                  // written as `null`.
                                  std::vector<std::string> attachments;
                                  for (const auto& path : r.attachments) {
                                      attachments.push_back(path.string());
                                  }
                                  return stand_in::with("send_feedback",
                                                        stand_in::Fields()
                                                            .raw("kind", quorel_store::to_json_text(r.kind))
                                                            .text("description", r.description)
                                                            .optional_text("email", r.email)
                                                            .texts("attachments", attachments));
                              },
                          },
                          request);
    };
    return AccountActorHandle(stand_in::start<AccountActorRequest>(executor, "account", kRequestCapacity, describe));
}

}  // namespace account

namespace update {

UpdateActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](UpdateActorRequest request) {
        // Any value other than `Update` is recorded as `check_for_updates`, and the compiler won't
        // point that out if a value is added, so a new one needs its own branch here.
        return stand_in::plain(request == UpdateActorRequest::Update ? "update" : "check_for_updates");
    };
    return UpdateActorHandle(stand_in::start<UpdateActorRequest>(executor, "update", kRequestCapacity, describe));
}

}  // namespace update

namespace deep_link {

DeepLinkActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](DeepLinkActorRequest request) {
        // There is no catch-all handler, so a new request type must be given a name here before
        // this compiles. `expect_sign_in` is recorded but changes nothing about how a later `open`
        // is treated.
        return std::visit(
            stand_in::Overload{
                [](request::Open& r) { return stand_in::with("open", stand_in::Fields().text("url", r.url)); },
                [](request::ExpectSignIn&) { return stand_in::plain("expect_sign_in"); },
            },
            request);
    };
    return DeepLinkActorHandle(
        stand_in::start<DeepLinkActorRequest>(executor, "deep_link", kRequestCapacity, describe));
}

}  // namespace deep_link

}  // namespace quorel::process::main::runtime::actors
