// A camera on 127.0.0.1 for integration tests: an RTSP server (gst-rtsp-server) that serves a live
// H.264 test picture at one path, behind Basic or Digest authentication or none.
//
// Like a camera, it has its picture ready before it says its port (the pipeline built, the encoder
// started and its first picture made), and a client that plays joins that picture where it is. The
// server would otherwise build and start its encoder at a client's first DESCRIBE, and start it over
// at its PLAY (a seek to the start that ffmpeg's "Range: npt=0.000-" asks for): work that, on a loaded
// machine, stretches the time a reader waits for its first picture many times over.
//
//   zeva-rtsp-peer --path /stream1 [--auth none|basic|digest --user U --password P] [--fps N]
//                  [--seconds-per-picture N] [--rtcp on|off] [--pattern ball|snow]
//
// --seconds-per-picture N (N > 1) sends one picture, each a key frame, every N seconds in place of
// --fps; --rtcp off sends nothing between two pictures (no sender reports), as some slow cameras do.
//
// It listens on a free port (or --port) of 127.0.0.1 (or of --address), prints "port N" on its standard output once it does, and
// ends when its standard input closes (the test that started it went away) or on SIGTERM.
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
  std::string path = "/stream1";
  std::string auth = "none";
  std::string user;
  std::string password;
  std::string address = "127.0.0.1";
  std::string port = "0";
  int fps = 15;
  int seconds_per_picture = 1;
  bool rtcp = true;
  std::string pattern = "ball";  // of videotestsrc
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--path") o.path = v;
    else if (k == "--auth") o.auth = v;
    else if (k == "--user") o.user = v;
    else if (k == "--password") o.password = v;
    else if (k == "--address") o.address = v;
    else if (k == "--port") o.port = v;
    else if (k == "--fps") o.fps = std::atoi(v.c_str());
    else if (k == "--seconds-per-picture") o.seconds_per_picture = std::atoi(v.c_str());
    else if (k == "--rtcp" && (v == "on" || v == "off")) o.rtcp = v == "on";
    else if (k == "--pattern") o.pattern = v;
    else return false;
  }
  return (o.auth == "none" || o.auth == "basic" || o.auth == "digest") && o.fps >= 1 && o.fps <= 60 &&
         o.seconds_per_picture >= 1 && o.seconds_per_picture <= 600 &&
         (o.pattern == "ball" || o.pattern == "snow");
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer loop) {
  char buf[256];
  if (::read(0, buf, sizeof buf) <= 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_term(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// A live picture has no start to go back to: the range of a PLAY is dropped, so the server does not
// seek (and restart) the running encoder for every reader.
GstRTSPStatusCode sem_busca(GstRTSPClient*, GstRTSPContext* ctx) {
  gst_rtsp_message_remove_header(ctx->request, GST_RTSP_HDR_RANGE, -1);
  return GST_RTSP_STS_OK;
}

void on_client(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "pre-play-request", G_CALLBACK(sem_busca), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s --path /p [--auth none|basic|digest --user U --password P] [--address A] [--port N] [--fps N] "
                 "[--seconds-per-picture N] [--rtcp on|off] [--pattern ball|snow]\n",
                 argv[0]);
    return 2;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, o.address.c_str());
  gst_rtsp_server_set_service(server, o.port.c_str());

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  // A live picture, key frames every second, so that a reader that joins late starts quickly. One
  // encoder thread, so one slice per picture: the low-latency tuning otherwise cuts every picture
  // into a slice per thread, each with a header of its own, and a reader that joins while a key
  // frame is being sent (a wide window on a loaded machine) takes its last slices for a whole key
  // frame, which a recording then holds as its first picture and no decoder can complete. Cut into
  // pieces of one slice, the pieces after the first carry no header and are dropped.
  const bool slow = o.seconds_per_picture > 1;
  const std::string rate = slow ? "1/" + std::to_string(o.seconds_per_picture) : std::to_string(o.fps) + "/1";
  const std::string launch = "( videotestsrc is-live=true pattern=" + o.pattern +
                             " ! video/x-raw,width=320,height=240,framerate=" + rate +
                             " ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=" +
                             std::to_string(slow ? 1 : o.fps) + " ! rtph264pay name=pay0 pt=96 config-interval=1 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  gst_rtsp_media_factory_set_enable_rtcp(factory, o.rtcp ? TRUE : FALSE);

  if (o.auth != "none") {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "camera", nullptr);
    if (o.auth == "basic") {
      gchar* basic = gst_rtsp_auth_make_basic(o.user.c_str(), o.password.c_str());
      gst_rtsp_auth_add_basic(auth, basic, token);
      g_free(basic);
      gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
    } else {
      gst_rtsp_auth_add_digest(auth, o.user.c_str(), o.password.c_str(), token);
      gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    }
    gst_rtsp_token_unref(token);
    gst_rtsp_media_factory_add_role(factory, "camera", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
  }

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, o.path.c_str(), factory);
  g_object_unref(mounts);

  g_signal_connect(server, "client-connected", G_CALLBACK(on_client), nullptr);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "could not listen on %s\n", o.address.c_str());
    return 1;
  }
  const int port = gst_rtsp_server_get_bound_port(server);

  // The picture starts now: the media that a reader's address names (the factory shares one per port
  // and path) is built and prepared before the port is said, and held until the end, so that readers
  // that come and go share it.
  GstRTSPMedia* camera = nullptr;
  GstRTSPUrl* url = nullptr;
  const std::string endereco = "rtsp://" + o.address + ":" + std::to_string(port) + o.path;
  if (gst_rtsp_url_parse(endereco.c_str(), &url) != GST_RTSP_OK || !(camera = gst_rtsp_media_factory_construct(factory, url))) {
    std::fprintf(stderr, "could not build the picture of %s\n", endereco.c_str());
    return 1;
  }
  gst_rtsp_url_free(url);
  GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
  GstRTSPThread* thread = gst_rtsp_thread_pool_get_thread(threads, GST_RTSP_THREAD_TYPE_MEDIA, nullptr);
  g_object_unref(threads);
  if (!thread || !gst_rtsp_media_prepare(camera, thread)) {
    std::fprintf(stderr, "could not start the picture\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, loop);
  g_unix_signal_add(SIGTERM, on_term, loop);
  g_main_loop_run(loop);

  g_io_channel_unref(in);
  gst_rtsp_media_unprepare(camera);
  g_object_unref(camera);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
