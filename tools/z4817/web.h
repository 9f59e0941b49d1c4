// The live view of z4817 serve: every channel of every board in a browser, served over HTTP.
//
// The view holds a pin of its own on each channel (opened in-process through the client
// library, as a socket client's pins are) and keeps the newest frame of each channel; a frame
// is turned into JPEG only when the page asks for one newer than it has. When another program
// creates the pin of a channel (a `z4817 capture` through the service's socket), the view gives
// its pin up first, shows that program's frames as the service hands them back, and takes the
// channel again once that pin is closed.
//
// Safe by default: loopback unless an address is given, every request's Host (and Origin when
// it has one) must name the address the view listens on, every request that changes anything
// carries the per-run token, and every parameter is checked; a refused request changes nothing.
#pragma once

#include <ks.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "args.h"
#include "session.h"

namespace z4817::tool {

// A file of the page, built into the program from tools/z4817/web.
struct WebFile {
  const char* name;
  const unsigned char* data;
  size_t size;
};
std::span<const WebFile> WebFiles();

class LiveView {
 public:
  // Opens the view's pins and starts the HTTP server on options.http_host:http_port. Null with
  // `error` set when the address cannot be had.
  static std::unique_ptr<LiveView> Start(Session& session, const Options& options,
                                         std::string* error);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // "http://HOST:PORT/" as bound, and the run's token.
  std::string Url() const;
  const std::string& Token() const;

  // Stops the HTTP server and closes the view's pins and files; the channels are not taken
  // back from here on. Idempotent.
  void Stop();

  // The service's hooks. A client is about to create the pin of `channel` (0..3) of `board`
  // with `format` (the KSDATAFORMAT it asks for): the view's own pin is closed first.
  void ClientPinOpening(uint32_t board, uint32_t channel, std::span<const uint8_t> format);
  // A client sets the standard of a channel: the view's pin, which would make the driver
  // refuse it, is closed before and reopened after at the new standard's size.
  void ClientStandardChanging(uint32_t board, uint32_t channel);
  void ClientStandardChanged(uint32_t board, uint32_t channel);
  // The client's pin is gone (or was never created): the view takes the channel back.
  void ClientPinClosed(uint32_t board, uint32_t channel);
  // A buffer of the client's pin came back filled.
  void ClientFrame(uint32_t board, uint32_t channel, const KSSTREAM_HEADER& header,
                   std::span<const uint8_t> data);

 private:
  struct Impl;
  explicit LiveView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace z4817::tool
