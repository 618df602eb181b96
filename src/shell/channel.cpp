// Channels: messages of one page-created channel, in order, for as long as its document lives.
#include "shell/app_core.hpp"

namespace zeva::shell {

struct Channel::Core {
  std::weak_ptr<AppCore> app;
  std::string webview;
  uint64_t document = 0;  // the document of `webview` that created the channel
  uint32_t id = 0;
  std::mutex mu;  // holds the order: index and hand-over to the runtime happen together
  uint64_t next = 0;

  bool send(ChannelMessage m) {
    auto a = app.lock();
    if (!a || a->document_of(webview) != document) return false;
    std::lock_guard lk(mu);
    m.channel = id;
    m.document = document;
    m.index = next++;
    a->rt->deliver(webview, std::move(m));
    return true;
  }
  ~Core() {
    if (auto a = app.lock(); a && a->document_of(webview) == document) a->rt->deliver(webview, ChannelEnd{id, next, document});
  }
};

uint32_t Channel::id() const { return core_ ? core_->id : 0; }
const std::string& Channel::webview() const {
  static const std::string none;
  return core_ ? core_->webview : none;
}
bool Channel::send(Json message) const {
  if (!core_) return false;
  ChannelMessage m;
  m.json = std::move(message);
  return core_->send(std::move(m));
}
bool Channel::send_raw(Bytes bytes) const {
  if (!core_) return false;
  ChannelMessage m;
  m.is_raw = true;
  m.raw = std::move(bytes);
  return core_->send(std::move(m));
}

Channel AppHandle::channel(const std::string& webview, uint32_t id) const {
  auto c = std::make_shared<Channel::Core>();
  c->app = core_;
  c->webview = webview;
  c->document = core_->document_of(webview);
  c->id = id;
  return Channel(std::move(c));
}

}  // namespace zeva::shell
