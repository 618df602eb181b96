// A camera on 127.0.0.1 for integration tests: an RTSP server (gst-rtsp-server) that serves a live
// H.264 test picture at one path, behind Basic or Digest authentication or none.
//
//   zeva-rtsp-peer --path /stream1 [--auth none|basic|digest --user U --password P] [--pattern ball|snow]
//
// It listens on a free port (or --port) of 127.0.0.1 (or of --address), prints "port N" on its standard output once it does, and
// ends when its standard input closes (the test that started it went away) or on SIGTERM.
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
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
    else if (k == "--pattern") o.pattern = v;
    else return false;
  }
  return (o.auth == "none" || o.auth == "basic" || o.auth == "digest") && (o.pattern == "ball" || o.pattern == "snow");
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

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s --path /p [--auth none|basic|digest --user U --password P] [--address A] [--port N] "
                 "[--pattern ball|snow]\n", argv[0]);
    return 2;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, o.address.c_str());
  gst_rtsp_server_set_service(server, o.port.c_str());

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  // A live picture, key frames every second, so that a reader that joins late starts quickly.
  const std::string launch = "( videotestsrc is-live=true pattern=" + o.pattern +
                             " ! video/x-raw,width=320,height=240,framerate=15/1 ! "
                             "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
                             "rtph264pay name=pay0 pt=96 config-interval=1 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);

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

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "could not listen on %s\n", o.address.c_str());
    return 1;
  }
  std::printf("port %d\n", gst_rtsp_server_get_bound_port(server));
  std::fflush(stdout);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, loop);
  g_unix_signal_add(SIGTERM, on_term, loop);
  g_main_loop_run(loop);

  g_io_channel_unref(in);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
