// The conductor of the soak run: the peers, the program as a process of its own, the samples, the
// load and the camera loss, and the closing checks of every recorded segment.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "backup_fixture/backup_fixture.hpp"
#include "cftv/execucao_curta.hpp"
#include "cftv/gravacao_nuvem.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "chat_storage_apoio.hpp"
#include "config/context.hpp"
#include "core/paths.hpp"
#include "cups_server/cups_server.hpp"
#include "device_service/afc_service.hpp"
#include "device_service/backup_phone.hpp"
#include "device_service/phone_crypto.hpp"
#include "device_service/simulated_device_service.hpp"
#include "device_service/simulated_lockdown.hpp"
#include "peers/http_server/http_server.hpp"
#include "phone_db/bancos_do_celular.hpp"
#include "platform/process.hpp"
#include "recorder/recorder_peer.hpp"
#include "rtsp_server/rtsp_server.hpp"
#include "soak.hpp"
#include "support/test_support.hpp"
#include "telefone_com_whatsapp.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kDominioPessoal = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
using celular::testing::apps_com_whatsapp;
using celular::testing::envio;
using celular::testing::kConteiner;
static_assert(std::string_view(kUdid) == celular::testing::kUdid, "the soak run's phone is the tests' phone");
// Counted from 1, like the cam-N folders; the vector of cameras is indexed with this number minus
// one.
constexpr int kCameraQueSome = 4;
// This is also the step at which the CPU load and the camera are switched, so it has to stay well
// below the 60 s the camera is away or a whole absence could be skipped.
constexpr auto kIntervaloDaAmostra = 10s;

// Flushed line by line, because stdout is fully buffered when it goes to a file or pipe and
// progress would otherwise appear late.
void dizer(const std::string& s) {
  std::fprintf(stdout, "%s\n", s.c_str());
  std::fflush(stdout);
}

// ---- the simulated phone with one WhatsApp backup to give

struct Telefone {
  test::TempDir soquete;  // a short path for the service's socket
  std::unique_ptr<test::SimulatedDeviceService> servico;
  std::unique_ptr<test::SimulatedLockdown> lockdown;
  test::BackupPhone backup;
  // Empty until the lockdown peer exists, since the pairing is made from that peer's key.
  std::optional<test::TestPairing> pareamento;
};

// A phone with 500 WhatsApp messages and 200 SMS, trusted by this computer already.
std::unique_ptr<Telefone> telefone(const fs::path& pasta) {
  // Builds the phone in dependency order: the service, the lockdown with its services, the
  // pairing, then the databases and the backup script that delivers them. Null comes back when the
  // service cannot start, and the caller ends the run on it.
  auto t = std::make_unique<Telefone>();
  fs::create_directories(pasta);
  t->servico = test::SimulatedDeviceService::start_unix(t->soquete.path() / "usbmuxd");
  if (!t->servico) return nullptr;
  t->lockdown = std::make_unique<test::SimulatedLockdown>(kUdid);
  // The lambda owns its copy of the application list and makes a service from it for each
  // connection it is handed.
  t->lockdown->add_service("com.apple.mobile.installation_proxy", 49152, true,
                           [apps = apps_com_whatsapp()](test::PeerSocket& s) { test::installation_proxy_service(apps)(s); });
  fs::create_directories(pasta / "no-telefone");
  t->lockdown->add_service("com.apple.afc", 49155, true, test::afc_service(pasta / "no-telefone"));
  t->lockdown->add_service("com.apple.mobilebackup2", 49156, true, t->backup.handler());
  plist::Dictionary uso;
  // The constants are widened to 64 bits before the shift, since 64 << 30 does not fit in an int.
  uso.append("TotalDataCapacity", uint64_t{64} << 30);
  uso.append("TotalDataAvailable", uint64_t{16} << 30);
  t->lockdown->set_domain("com.apple.disk_usage", uso);
  test::SimulatedPhone phone;
  phone.udid = kUdid;
  phone.device_id = 7;
  t->lockdown->install(phone);
  t->servico->attach(phone);
  // One pairing goes to both sides: the lockdown trusts it and the device service hands out its
  // record. With different pairings the record given to the program would not be the one the phone
  // knows.
  t->pareamento = test::make_test_pairing(t->lockdown->key());
  t->lockdown->trust(*t->pareamento);
  t->servico->set_pair_record(kUdid, t->pareamento->record_bytes());

  const fs::path chat = pasta / "ChatStorage.sqlite";
  test::make_database(chat, std::string(celular::testing::kEsquemaDoChat) + celular::testing::mensagens_em_serie(500));
  const fs::path sms = pasta / "sms.db";
  {
    // The inner scope destroys b before the file is read for the upload below, so the bytes are
    // taken once the inserts are over and this handle is gone.
    db::Database b = fixture::criar_sms(sms);
    const int64_t h = fixture::inserir_id(b, "handle", {{"id", "+5511987654321"}, {"service", "SMS"}});
    const int64_t c = fixture::inserir_id(b, "chat", {{"guid", "c1"}});
    fixture::inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", h}});
    // Every message hangs from the same handle and is joined to the same chat. Odd numbers are
    // sent and even ones received, 100 of each, with dates from 600000001 to 600000200.
    for (int i = 1; i <= 200; ++i) {
      const int64_t m = fixture::inserir_id(b, "message", {{"guid", fmt::format("g{}", i)}, {"text", fmt::format("mensagem {}", i)},
                                                            {"handle_id", h}, {"date", 600000000 + i}, {"is_from_me", i % 2}});
      fixture::inserir(b, "chat_message_join", {{"chat_id", c}, {"message_id", m}});
    }
  }
  // dominio and caminho together give the file's id in the backup, no_telefone is where it lives
  // on the phone, and local is the database just made in the run folder.
  struct Arquivo {
    std::string dominio, caminho, no_telefone;
    fs::path local;
  };
  const std::string grupo = kConteiner;
  const std::vector<Arquivo> arquivos = {
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", chat},
      {"HomeDomain", "Library/SMS/sms.db", "/private/var/mobile/Library/SMS/sms.db", sms},
  };
  test::BackupFixture indice(pasta / "indice");
  std::vector<test::PhoneUpload> envios;
  for (const auto& a : arquivos) {
    // The row in the index and the upload must use the same domain and path, or the backup would
    // hold a file its manifest does not list. The upload goes to a folder named by the id's first
    // two characters: an id starting 3d0d lands under 3d/.
    indice.add_row(a.dominio, a.caminho);
    const std::string id = test::BackupFixture::file_id(a.dominio, a.caminho);
    envios.push_back(envio(a.no_telefone, id.substr(0, 2) + "/" + id, test::read_file(a.local)));
  }
  // The manifest is read after the loop, when it has a row for each file, and is the last upload
  // in the list.
  envios.push_back(envio("Manifest.db", "Manifest.db", test::read_file(indice.manifest())));
  plist::Dictionary sucesso;
  sucesso.append("ErrorCode", 0);
  // The backup plays these steps in order: the files first, then the closing answer with ErrorCode
  // 0.
  t->backup.set_script({test::BackupStep::upload(std::move(envios), 50.0), test::BackupStep::finish(std::move(sucesso))});
  return t;
}

// ---- samples of the program's process

struct Amostra {
  // Seconds since the sampling loop started, on the steady clock.
  double t = 0;
  uint64_t rss_kib = 0;
  uint64_t descritores = 0;
  uint64_t threads = 0;
  uint64_t filhos = 0;
  uint64_t zumbis = 0;
  // Bytes of regular files under the program's four data folders.
  uint64_t local = 0, nuvem = 0, hls = 0, celular = 0;
  // Load of the whole machine, including the peers and the load loops, not of the program alone.
  double carga1 = 0;
  bool carga_ligada = false;
  bool camera_fora = false;
};

// Finds "NAME:" and lets strtoull skip the blanks and stop at the unit, so "VmRSS:   51200 kB"
// gives 51200. A field that is absent gives 0, as VmRSS is for a process that has exited but was
// not yet waited for.
uint64_t campo_de_status(const std::string& status, std::string_view nome) {
  auto p = status.find(std::string(nome) + ":");
  if (p == std::string::npos) return 0;
  return std::strtoull(status.c_str() + p + nome.size() + 1, nullptr, 10);
}

// Walks with error codes instead of exceptions, because the program creates and removes files
// during the walk. A folder that does not exist yet gives 0, and an error on the way ends the walk
// with the sum so far.
uint64_t bytes_em(const fs::path& pasta) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) n += it->file_size(e2);
  }
  return n;
}

struct Processo {
  uint32_t pid = 0, ppid = 0;
  char estado = '?';
  std::string nome;
};

// Takes a snapshot of the process table from /proc. Processes can start and end while it is read,
// so an entry whose text is too short to parse is left out.
std::vector<Processo> processos() {
  std::vector<Processo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    const std::string st = test::read_file(e.path() / "stat");
    // A process name may itself hold spaces and parentheses, so it runs from the first "(" to the
    // last ")". In "812 (a) b) S 1 ..." the name is "a) b", the state S stands two characters
    // after the last ")" and the parent's pid starts four after it.
    const auto a = st.find('('), b = st.rfind(')');
    if (a == std::string::npos || b == std::string::npos || b + 4 >= st.size()) continue;
    Processo p;
    p.pid = static_cast<uint32_t>(std::stoul(n));
    p.nome = st.substr(a + 1, b - a - 1);
    p.estado = st[b + 2];
    p.ppid = static_cast<uint32_t>(std::strtoul(st.c_str() + b + 4, nullptr, 10));
    out.push_back(std::move(p));
  }
  return out;
}

// ---- segments

struct Sondagem {
  // True when ffprobe ended well, printed no error and counted at least one packet; erro then
  // stays empty.
  bool tocavel = false;
  double duracao = 0;
  uint64_t pacotes = 0;
  std::string erro;
};

// Has ffprobe read the whole file and count its packets, which finds damage that the header alone
// would not show. The answer comes as "key=value" lines; a process that cannot be started is
// reported in erro like a bad file.
Sondagem sondar(const fs::path& ffprobe, const fs::path& arquivo) {
  platform::Command c;
  c.program = ffprobe;
  c.args = {"-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets:format=duration", "-of",
            "default=nw=1", arquivo.string()};
  c.out = platform::Stdio::Pipe;
  c.err = platform::Stdio::Pipe;
  Sondagem s;
  auto filho = platform::spawn(c);
  if (!filho) {
    s.erro = filho.error();
    return s;
  }
  UniqueFd out = filho->take_stdout();
  UniqueFd err = filho->take_stderr();
  std::string erros;
  // Both pipes must be drained at the same time. If stdout were read to its end first, ffprobe
  // could block on a full stderr pipe and neither side would go on.
  std::thread le_erros([&] { erros = cftv::ler_ate_o_fim(err.get()); });
  const std::string texto = cftv::ler_ate_o_fim(out.get());
  le_erros.join();
  auto st = filho->wait();
  std::istringstream linhas(texto);
  for (std::string l; std::getline(linhas, l);) {
    // 16 and 9 are the lengths of the two prefixes, so parsing starts right after the equals sign.
    // A value that is not a number reads as 0.
    if (l.rfind("nb_read_packets=", 0) == 0) s.pacotes = std::strtoull(l.c_str() + 16, nullptr, 10);
    if (l.rfind("duration=", 0) == 0) s.duracao = std::strtod(l.c_str() + 9, nullptr);
  }
  // With "-v error" ffprobe writes to stderr only for errors, so any text there makes the file
  // unplayable even when the exit status is success.
  s.tocavel = st && st->success() && erros.empty() && s.pacotes > 0;
  if (!s.tocavel) s.erro = erros.empty() ? "no packets" : erros.substr(0, erros.find('\n'));
  return s;
}

std::vector<fs::path> mp4s_em(const fs::path& pasta) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
    if (it->path().extension() == ".mp4") out.push_back(it->path());
  // Directory order is unspecified; sorting keeps the report's lists in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

// CPU load made of shell busy loops, each able to keep one core occupied. An empty vector means
// the load is off, which the sampling loop relies on to switch it once per window.
struct Carga {
  std::vector<platform::Child> laços;
  void ligar(int n) {
    for (int i = 0; i < n; ++i) {
      platform::Command c;
      c.program = "/bin/sh";
      c.args = {"-c", "while :; do :; done"};
      // A loop that cannot be started is skipped, so the load may be lighter than asked for but
      // the run goes on.
      if (auto f = platform::spawn(c)) laços.push_back(std::move(f).value());
    }
  }
  void desligar() {
    for (auto& c : laços) (void)c.terminate(2s);
    laços.clear();
  }
  // Ends the loops when an exception leaves the conductor too; as separate processes they would
  // otherwise keep spinning.
  ~Carga() { desligar(); }
};

std::string mib(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

// The storage peer's certificate is given this name, so that a TLS client connecting under it can
// verify the peer.
std::string host_de_subida() { return "balde" + std::string(build::kUploadStorageSuffix); }

// Returns 2 when a tool, a peer or the program cannot start, 1 when the program ended without
// success, and 0 otherwise. Lost segments, unplayable files and short cameras appear in the table
// but do not change this result, so a 0 still needs the table read.
int rodar_condutor(const Argumentos& a, const fs::path& este_programa) {
  fs::create_directories(a.pasta);
  // Looked up before anything starts, because ffprobe is needed only in the closing checks, and
  // finding it absent after a long run would waste the run.
  const auto ffprobe = platform::find_on_path("ffprobe");
  if (!platform::find_on_path("ffmpeg") || !ffprobe) {
    dizer("no ffmpeg/ffprobe on PATH");
    return 2;
  }
  if (!test::RtspServer::available()) {
    dizer("this build has no RTSP peer");
    return 2;
  }

  // ---- peers
  std::vector<std::unique_ptr<test::RtspServer>> cameras;
  std::vector<uint16_t> portas;
  for (int i = 0; i < 4; ++i) {
    // Port 0 lets the system choose. The chosen port is kept in portas, since the program is told
    // the ports once and the camera that goes away must return on the same one.
    cameras.push_back(std::make_unique<test::RtspServer>(test::RtspServer::Options{
        kCaminhoDaCamera, "digest", kUsuarioDaCamera, kSenhaDaCamera, a.endereco, 0}));
    if (!cameras.back()->started()) {
      dizer("camera: " + cameras.back()->error());
      return 2;
    }
    portas.push_back(cameras.back()->port());
  }

  test::RecorderPeer::Options ro;
  ro.address = a.endereco;
  ro.user = kUsuarioDoGravador;
  ro.password = kSenhaDoGravador;
  test::RecorderPeer gravador(ro);
  // The first alert goes out as soon as a stream opens. The loop ends when the write or the pause
  // returns false.
  gravador.on_stream([](test::StreamWriter& w, int) {
    // A motion alert every 15 s while the stream stays open.
    while (w.write(test::RecorderPeer::part(test::RecorderPeer::alert("VMD", "active", "1"))) && w.pause(15s)) {
    }
  });

  const fs::path recebidos = a.pasta / "nuvem-recebida";
  fs::create_directories(recebidos);
  // Atomic because the storage handler counts requests while this function is busy with its own
  // loop.
  std::atomic<uint64_t> subidas_hls{0}, subidas_nuvem{0};
  test::HttpServer::Options so;
  so.tls = true;
  so.cert_folder = a.pasta / "certificados";
  so.extra_names = {host_de_subida()};
  // The handler writes the cloud bodies to disk itself, so the peer has no need to keep hours of
  // video in memory.
  so.keep_bodies = false;
  test::HttpServer armazenamento(so);
  armazenamento.fallback([&](const test::SeenRequest& r) {
    if (r.method != "PUT") return test::Reply::status_only(405);
    const std::string caminho = r.path();
    // HLS files are counted and their content is dropped; the other uploads are kept, because the
    // closing checks probe them and look at their numbering.
    if (caminho.rfind("/hls/", 0) == 0) {
      ++subidas_hls;
      return test::Reply::status_only(200);
    }
    // "/cam-N/NAME" kept as "cam-N_NAME" for the closing check.
    std::string nome = caminho.substr(1);
    std::replace(nome.begin(), nome.end(), '/', '_');
    // Written before the 200 is sent, so that an upload the page notes as successful already has
    // its file in the folder checked at the end.
    test::write_file(recebidos / nome, r.body);
    ++subidas_nuvem;
    return test::Reply::status_only(200);
  });

  test::CupsServer cups;
  cups.add_queue("balcao");
  cups.add_queue("etiquetas");

  auto fone = telefone(a.pasta / "telefone");
  if (!fone) {
    dizer("the simulated phone did not start");
    return 2;
  }

  // ---- the program
  platform::Command c;
  // The peers have to be up by now, because their ports, the certificate file and the socket
  // addresses are passed in the arguments and the environment.
  c.program = este_programa;
  c.args = {"--pagina",  "--minutes", fmt::format("{}", a.minutos), "--run", a.pasta.string(), "--address", a.endereco,
            "--limit-gb", std::to_string(a.limite_gb), "--recorder-port", std::to_string(gravador.port()),
            "--upload-port", std::to_string(armazenamento.port()), "--upload-ca", armazenamento.ca_file(),
            "--without", a.sem_partes};
  // Joined in camera order, for example "5001,5002,5003,5004", so the position in the list tells
  // which camera a port belongs to.
  std::string lista;
  for (auto p : portas) lista += (lista.empty() ? "" : ",") + std::to_string(p);
  c.args.insert(c.args.end(), {"--camera-ports", lista});
  c.env = {{"CUPS_SERVER", cups.socket()}, {"ZEVA_USBMUXD_ENDPOINT", fone->servico->endpoint_text()}};
  c.err = platform::Stdio::Inherit;
  auto programa = platform::spawn(c);
  if (!programa) {
    dizer("the program did not start: " + programa.error());
    return 2;
  }
  const uint32_t pid = programa->pid();
  dizer(fmt::format("program pid {}, {} minutes, run folder {}", pid, a.minutos, a.pasta.string()));

  // Everything measured or checked in the program's data is read under this folder, inside the run
  // folder, so one run does not count the files of another.
  const AppPaths caminhos = AppPaths::under(a.pasta / "casa", config::kIdentifier);
  const fs::path dados = caminhos.roaming;
  std::FILE* tsv = std::fopen((a.pasta / "amostras.tsv").c_str(), "w");
  // The column order here has to match the row written by the fprintf in the loop.
  std::fprintf(tsv, "t_s\trss_kib\tfds\tthreads\tchildren\tzombies\tlocal_bytes\tcloud_bytes\thls_bytes\tphone_bytes\tload1\tcpu_load_on\tcamera_away\n");

  std::vector<Amostra> amostras;
  // The name is kept with the pid because the system reuses pids: an unrelated process could later
  // carry the number of a child that ended.
  std::set<std::pair<uint32_t, std::string>> filhos_vistos;
  std::vector<std::pair<double, double>> perdas;  // camera away from, back at
  Carga carga;
  const auto inicio = Steady::now();
  std::optional<platform::ExitStatus> saida;
  bool fora = false;
  double fora_desde = 0;
  // Each pass is one sample. The next moment is counted from the start and not from now, so the
  // time spent sampling does not add up as drift; a pass that is already late waits 0 ms. The
  // first pass does not wait, which gives a sample near zero seconds.
  for (auto proxima = inicio;; proxima += kIntervaloDaAmostra) {
    auto espera = std::chrono::duration_cast<std::chrono::milliseconds>(proxima - Steady::now());
    if (espera.count() < 0) espera = 0ms;
    // Serves as the pause between samples and as the watch on the program: it returns early when
    // the program ends, and the loop then stops without a further sample.
    auto w = programa->wait_for(espera);
    if (w && *w) {
      saida = **w;
      break;
    }
    const double t = std::chrono::duration<double>(Steady::now() - inicio).count();

    // CPU load: on for two minutes of every five, from the second minute.
    const bool quer_carga = !a.sem("carga") && std::fmod(t, 300.0) >= 120.0 && std::fmod(t, 300.0) < 240.0;
    // The windows repeat every 300 s: at 130 s the load is on, at 250 s off, and at 420 s on
    // again.
    if (quer_carga && carga.laços.empty()) carga.ligar(static_cast<int>(std::thread::hardware_concurrency()));
    if (!quer_carga && !carga.laços.empty()) carga.desligar();
    // Camera loss: camera 4 goes away at 1:30 of every ten minutes and comes back a minute later on
    // its own port.
    const double fase = std::fmod(t, 600.0);
    if (!fora && !a.sem("perda") && fase >= 90.0 && fase < 150.0) {
      // Destroying the server drops its connections and frees the port for the return.
      cameras[kCameraQueSome - 1].reset();
      fora = true;
      fora_desde = t;
      dizer(fmt::format("{:.0f} s: camera {} away", t, kCameraQueSome));
    } else if (fora && (fase >= 150.0 || fase < 90.0)) {
      // The old port may not be free at once, so the start is tried up to 20 times with half a
      // second between. The fase < 90 part of the condition brings the camera back even if a
      // delayed pass jumps over the rest of the ten-minute cycle.
      for (int tentativa = 0; tentativa < 20; ++tentativa) {
        auto cam = std::make_unique<test::RtspServer>(test::RtspServer::Options{
            kCaminhoDaCamera, "digest", kUsuarioDaCamera, kSenhaDaCamera, a.endereco, portas[kCameraQueSome - 1]});
        if (cam->started()) {
          cameras[kCameraQueSome - 1] = std::move(cam);
          break;
        }
        std::this_thread::sleep_for(500ms);
      }
      fora = false;
      // Both ends are the times of loop passes, so an absence is measured in sampling steps and
      // leaves out the time spent on the retries.
      perdas.emplace_back(fora_desde, t);
      dizer(fmt::format("{:.0f} s: camera {} back{}", t, kCameraQueSome, cameras[kCameraQueSome - 1] ? "" : " (FAILED)"));
    }

    // Taken after the switches above, so the load and camera flags describe the state set in this
    // pass.
    Amostra s;
    s.t = t;
    const std::string status = test::read_file(fmt::format("/proc/{}/status", pid));
    s.rss_kib = campo_de_status(status, "VmRSS");
    s.threads = campo_de_status(status, "Threads");
    std::error_code ec;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), fim; !ec && it != fim; it.increment(ec)) ++s.descritores;
    for (const auto& p : processos()) {
      // Direct children alone are counted; a process started by one of them has another parent and
      // does not show here.
      if (p.ppid != pid) continue;
      ++s.filhos;
      if (p.estado == 'Z') ++s.zumbis;
      filhos_vistos.emplace(p.pid, p.nome);
    }
    s.local = bytes_em(dados / cftv::kPastaLocal);
    s.nuvem = bytes_em(dados / cftv::kPastaNuvem);
    s.hls = bytes_em(dados / cftv::kPastaHls);
    s.celular = bytes_em(dados / "celular");
    // The first number of /proc/loadavg is the one-minute average, and strtod stops at the blank
    // after it.
    s.carga1 = std::strtod(test::read_file("/proc/loadavg").c_str(), nullptr);
    s.carga_ligada = !carga.laços.empty();
    s.camera_fora = fora;
    amostras.push_back(s);
    std::fprintf(tsv, "%.0f\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%.2f\t%d\t%d\n", s.t,
                 (unsigned long long)s.rss_kib, (unsigned long long)s.descritores, (unsigned long long)s.threads,
                 (unsigned long long)s.filhos, (unsigned long long)s.zumbis, (unsigned long long)s.local,
                 (unsigned long long)s.nuvem, (unsigned long long)s.hls, (unsigned long long)s.celular, s.carga1,
                 s.carga_ligada ? 1 : 0, s.camera_fora ? 1 : 0);
    // Flushed per row, so the samples can be followed during the run and survive if the conductor
    // itself is ended.
    std::fflush(tsv);
    // Long after the page's end the program is stuck: end it and say so.
    if (t > a.minutos * 60 + 600) {
      // For a 30-minute run this comes after 2400 s. The loop is not left here: a later wait_for
      // picks up the end of the killed program, so that saida holds its real status.
      dizer("the program did not end within 10 minutes after the page's end: SIGKILL");
      (void)programa->kill();
    }
  }
  std::fclose(tsv);
  // Stopped before the closing checks, which run ffprobe once per file and would compete with the
  // loops for the CPU.
  carga.desligar();
  const double duracao = std::chrono::duration<double>(Steady::now() - inicio).count();

  // ---- after the program's end
  // Children of the program that outlived it (reparented, or still there).
  std::this_thread::sleep_for(1s);
  // A leftover must match both pid and name of a child seen in some sample. One that lived
  // entirely between two samples is not known here.
  std::vector<std::string> sobras;
  for (const auto& p : processos())
    for (const auto& [vpid, nome] : filhos_vistos)
      if (p.pid == vpid && p.nome == nome) sobras.push_back(fmt::format("{} {} ({})", vpid, nome, p.estado));

  // What the page noted: segments reported finished and their uploads.
  std::set<std::string> prontas, subidas_ok;
  // Failures are kept apart from successes and are not removed by a later 200, so a segment that
  // went up on a second try would be in both.
  std::map<std::string, std::string> subidas_falhas;
  uint64_t alertas = 0, erros_da_pagina = 0, chamadas = 0;
  std::string backup = "(none)";
  std::vector<std::pair<double, uint64_t>> heaps;  // seconds, C heap bytes in use
  {
    // Tab-separated lines: seconds first, then the kind of event, then its values. Lines with too
    // few columns are passed over, and a file that is absent leaves the counts at zero and backup
    // at "(none)".
    std::ifstream f(a.pasta / "pagina.tsv");
    for (std::string l; std::getline(f, l);) {
      std::vector<std::string> c;
      std::stringstream ss(l);
      for (std::string x; std::getline(ss, x, '\t');) c.push_back(x);
      // The key is camera and file name joined as "cam-N_NAME", the same form the storage handler
      // gives its files, which lets the page's notes be compared with the folder directly.
      if (c.size() >= 4 && c[1] == "pronta") prontas.insert("cam-" + c[2] + "_" + c[3]);
      if (c.size() >= 5 && c[1] == "subida") {
        const std::string k = "cam-" + c[2] + "_" + c[3];
        if (c[4] == "200") subidas_ok.insert(k);
        else subidas_falhas[k] = c[4];
      }
      // Alerts and calls are replaced by each new line, so the last one stands, while errors are
      // counted line by line.
      if (c.size() >= 3 && c[1] == "alertas") alertas = std::strtoull(c[2].c_str(), nullptr, 10);
      if (c.size() >= 2 && (c[1] == "erro" || c[1] == "sem-resposta")) ++erros_da_pagina;
      if (c.size() >= 3 && c[1] == "backup") backup = c[2];
      if (c.size() >= 4 && c[1] == "heap") heaps.emplace_back(std::strtod(c[0].c_str(), nullptr), std::strtoull(c[2].c_str(), nullptr, 10));
      if (c.size() >= 3 && c[1] == "chamadas") chamadas = std::strtoull(c[2].c_str(), nullptr, 10);
    }
  }

  // Every segment: the local recordings, the uploaded cloud segments, the cloud ones never uploaded.
  struct Grupo {
    std::string nome;
    size_t total = 0, tocaveis = 0;
    double segundos = 0;
    // One entry per file that failed the probe, with the reason, printed under the group's row.
    std::vector<std::string> ruins;
  };
  std::vector<Grupo> grupos;
  // Seconds of picture per camera and kind ("local", "cloud"), by the files' own timestamps.
  std::map<std::pair<int, std::string>, double> por_camera;
  auto camera_de = [](const fs::path& f) {
    // The last "cam-" is used, because the run folder's own path could hold one earlier. Both
    // ".../cam-3/x.mp4" and "cam-3_x.mp4" give 3; a path without it gives 0.
    const std::string s = f.string();
    const auto p = s.rfind("cam-");
    return p == std::string::npos ? 0 : std::atoi(s.c_str() + p + 4);
  };
  // Probes each file of a group and adds its playable seconds to its camera. The group's name
  // decides the kind: a name that starts with "local" counts as local and any other as cloud, so
  // uploaded and remaining cloud segments add up together.
  auto sondar_grupo = [&](const std::string& nome, const std::vector<fs::path>& arquivos) {
    Grupo g;
    g.nome = nome;
    for (const auto& f : arquivos) {
      ++g.total;
      auto s = sondar(*ffprobe, f);
      if (s.tocavel) {
        ++g.tocaveis;
        g.segundos += s.duracao;
        por_camera[{camera_de(f), nome.rfind("local", 0) == 0 ? "local" : "cloud"}] += s.duracao;
      } else {
        g.ruins.push_back(f.filename().string() + ": " + s.erro);
      }
    }
    grupos.push_back(std::move(g));
  };
  // The program has ended by now, so its files are no longer being written while they are probed.
  sondar_grupo("local recordings", mp4s_em(dados / cftv::kPastaLocal));
  sondar_grupo("cloud segments uploaded", mp4s_em(recebidos));
  sondar_grupo("cloud segments left on disk", mp4s_em(dados / cftv::kPastaNuvem));

  // Lost: reported finished but neither uploaded nor on disk; and holes in each run's numbering.
  std::vector<std::string> perdidas;
  // One sign is enough to clear a segment: a noted 200, a received file or a file still on disk.
  // To look on disk the key is split at its first "_", so "cam-2_X.mp4" becomes cam-2/X.mp4.
  for (const auto& k : prontas) {
    const bool no_disco = [&] {
      const auto p = k.find('_');
      return fs::exists(dados / cftv::kPastaNuvem / k.substr(0, p) / k.substr(p + 1));
    }();
    if (!subidas_ok.contains(k) && !fs::exists(recebidos / k) && !no_disco) perdidas.push_back(k);
  }
  std::map<std::string, std::vector<uint64_t>> series;  // "cam-N_START" -> numbers
  for (const auto& f : mp4s_em(recebidos)) {
    const std::string n = f.filename().string();  // cam-N_SSSSSSSSSS-NNNNNNNNN.mp4
    const auto u = n.find('_'), h = n.rfind('-');
    // The last hyphen must stand after the "_", so that the one in "cam-N" is not taken for the
    // separator. The text before it names the series, so a recording with another start has its
    // own numbering.
    if (u != std::string::npos && h != std::string::npos && h > u) series[n.substr(0, h)].push_back(std::strtoull(n.c_str() + h + 1, nullptr, 10));
  }
  for (const auto& cam : {1, 2, 3, 4})
    for (const auto& f : mp4s_em(dados / cftv::kPastaNuvem / fmt::format("cam-{}", cam))) {
      // Rebuilt in the form of the received names, so that segments on disk and uploaded ones join
      // the same series.
      const std::string n = fmt::format("cam-{}_", cam) + f.filename().string();
      const auto h = n.rfind('-');
      if (h != std::string::npos) series[n.substr(0, h)].push_back(std::strtoull(n.c_str() + h + 1, nullptr, 10));
    }
  uint64_t buracos = 0;
  for (auto& [serie, numeros] : series) {
    std::sort(numeros.begin(), numeros.end());
    // A segment can be both uploaded and still on disk; without this step its number would stand
    // twice in the series.
    numeros.erase(std::unique(numeros.begin(), numeros.end()), numeros.end());
    for (size_t i = 0; i < numeros.size(); ++i) {
      // A series is expected to start at 0. With 0, 1, 4, 5 the expected number at 4 is 2, so two
      // are missing. Numbers absent after the last one cannot be seen here; those the page
      // reported finished are covered by the check above.
      const uint64_t esperado = i == 0 ? 0 : numeros[i - 1] + 1;
      if (numeros[i] > esperado) {
        buracos += numeros[i] - esperado;
        // This adds one line per hole, however wide, so the size of perdidas is a count of report
        // lines while buracos counts the absent numbers.
        perdidas.push_back(fmt::format("{}: {} missing before {}", serie, numeros[i] - esperado, numeros[i]));
      }
    }
  }

  // ---- the table
  std::ostringstream t;
  t << fmt::format("soak run: {:.1f} min planned, {:.1f} min run, program {}\n", a.minutos, duracao / 60,
                   saida ? saida->text() : "still running?");
  auto depois_de = [&](double s) {
    std::vector<Amostra> v;
    for (const auto& x : amostras)
      if (x.t >= s) v.push_back(x);
    return v;
  };
  // The settling time: 300 s for a run of more than ten minutes, otherwise half of it, so 200 s
  // when the last sample is at 400 s.
  const double t5 = amostras.size() && amostras.back().t > 600 ? 300 : (amostras.empty() ? 0 : amostras.back().t / 2);
  // The figures come from the samples of the page's time (the last may catch the program's end).
  std::erase_if(amostras, [&](const Amostra& x) { return x.t > a.minutos * 60 - 2; });
  // Taken after the trimming, so that a sample of the dying program does not pull down the closing
  // mean.
  auto tarde = depois_de(t5);
  if (!amostras.empty()) {
    // Smallest and largest value of whichever field the lambda picks. The start values hold for a
    // list that is not empty, which the surrounding condition ensures.
    auto mm = [&](auto campo) {
      uint64_t lo = UINT64_MAX, hi = 0;
      for (const auto& x : amostras) {
        lo = std::min<uint64_t>(lo, campo(x));
        hi = std::max<uint64_t>(hi, campo(x));
      }
      return std::pair{lo, hi};
    };
    // Kept in KiB, as /proc gives it, and multiplied by 1024 where it is printed because mib takes
    // bytes.
    const auto rss = mm([](const Amostra& x) { return x.rss_kib; });
    const auto fds = mm([](const Amostra& x) { return x.descritores; });
    const auto thr = mm([](const Amostra& x) { return x.threads; });
    const auto fil = mm([](const Amostra& x) { return x.filhos; });
    const auto zum = mm([](const Amostra& x) { return x.zumbis; });
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "figure", "min", "max", "last");
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "resident memory (MiB)", mib(rss.first * 1024), mib(rss.second * 1024),
                     mib(amostras.back().rss_kib * 1024));
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "descriptors", fds.first, fds.second, amostras.back().descritores);
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "threads", thr.first, thr.second, amostras.back().threads);
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "child processes", fil.first, fil.second, amostras.back().filhos);
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "zombies", zum.first, zum.second, amostras.back().zumbis);
    auto mx = [&](auto campo) {
      uint64_t hi = 0;
      for (const auto& x : amostras) hi = std::max<uint64_t>(hi, campo(x));
      return hi;
    };
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "local recordings folder (MiB)", "", mib(mx([](const Amostra& x) { return x.local; })),
                     mib(amostras.back().local));
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "cloud segments folder (MiB)", "", mib(mx([](const Amostra& x) { return x.nuvem; })),
                     mib(amostras.back().nuvem));
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "HLS folder (MiB)", "", mib(mx([](const Amostra& x) { return x.hls; })),
                     mib(amostras.back().hls));
    t << fmt::format("{:<42}{:>14}{:>14}{:>14}\n", "phone folder (MiB)", "", mib(mx([](const Amostra& x) { return x.celular; })),
                     mib(amostras.back().celular));
    double l_lo = 1e9, l_hi = 0, l_soma = 0;
    for (const auto& x : amostras) {
      l_lo = std::min(l_lo, x.carga1);
      l_hi = std::max(l_hi, x.carga1);
      l_soma += x.carga1;
    }
    t << fmt::format("{:<42}{:>14.2f}{:>14.2f}{:>14.2f}  (mean {:.2f})\n", "machine load (1 min)", l_lo, l_hi,
                     amostras.back().carga1, l_soma / static_cast<double>(amostras.size()));
  }
  // Two samples are the least that give a first and a last group; with fewer, n would be 0 and the
  // mean would divide by it.
  if (tarde.size() >= 2) {
    // Growth after the settling time: the mean of the last three samples against the first three.
    auto media = [](const std::vector<Amostra>& v, size_t de, size_t n) {
      double s = 0;
      for (size_t i = de; i < de + n; ++i) s += static_cast<double>(v[i].rss_kib);
      return s / static_cast<double>(n);
    };
    // At most half of the samples go to each side, so the groups do not overlap: 5 samples give 2
    // against 2, and 6 or more give 3 against 3.
    const size_t n = std::min<size_t>(3, tarde.size() / 2);
    const double base = media(tarde, 0, n), fim = media(tarde, tarde.size() - n, n);
    t << fmt::format("resident memory from {:.0f} s to the end: {:.1f} -> {:.1f} MiB ({:+.1f}%)\n", t5, base / 1024, fim / 1024,
                     100.0 * (fim - base) / base);
  }
  {
    // The C heap in use (the page's count, once a minute), from the settling time to the end.
    auto base = std::find_if(heaps.begin(), heaps.end(), [&](const auto& h) { return h.first >= t5; });
    // Needs two readings at different times, since the growth is divided by the minutes between
    // them.
    if (base != heaps.end() && heaps.back().first > base->first) {
      const double minutos = (heaps.back().first - base->first) / 60;
      // Converted before subtracting, because the unsigned difference would wrap to a huge number
      // when the heap shrank.
      const double delta = static_cast<double>(heaps.back().second) - static_cast<double>(base->second);
      t << fmt::format("C heap in use from {:.0f} s to the end: {} -> {} KiB ({:+.1f} KiB a minute)\n", base->first,
                       base->second / 1024, heaps.back().second / 1024, delta / 1024 / minutos);
    }
  }
  for (const auto& [de, ate] : perdas) {
    // The search runs backwards to the last sample strictly before the loss, as the sample of the
    // pass that took the camera away has t equal to de. For an absence from 90 to 150 s the
    // comparison is roughly 80 s against 210 s, which leaves a minute for things to settle.
    auto antes = std::find_if(amostras.rbegin(), amostras.rend(), [&](const Amostra& x) { return x.t < de; });
    auto depois = std::find_if(amostras.begin(), amostras.end(), [&](const Amostra& x) { return x.t >= ate + 60; });
    // Without a sample from before the loss there is nothing to compare with.
    if (antes == amostras.rend()) continue;
    if (depois == amostras.end()) {
      t << fmt::format("camera {} away {:.0f}-{:.0f} s: the run ended within 60 s of its return\n", kCameraQueSome, de, ate);
      continue;
    }
    t << fmt::format("camera {} away {:.0f}-{:.0f} s: fds {} -> {}, threads {} -> {}, children {} -> {} (before -> {:.0f} s after its return)\n",
                     kCameraQueSome, de, ate, antes->descritores, depois->descritores, antes->threads, depois->threads,
                     antes->filhos, depois->filhos, depois->t - ate);
  }
  t << fmt::format("children left after the program ended: {}\n", sobras.size());
  for (const auto& s : sobras) t << "  " << s << "\n";
  t << fmt::format("{:<42}{:>10}{:>10}{:>12}{:>12}\n", "segments", "total", "playable", "unplayable", "seconds");
  for (const auto& g : grupos) {
    t << fmt::format("{:<42}{:>10}{:>10}{:>12}{:>12.0f}\n", g.nome, g.total, g.tocaveis, g.total - g.tocaveis, g.segundos);
    for (const auto& r : g.ruins) t << "  unplayable: " << r << "\n";
  }
  // A camera whose files hold much less time than the run lasted recorded with broken timestamps
  // (segments that never end) or lost its picture for a while.
  double fora_ao_todo = 0;
  for (const auto& [de, ate] : perdas) fora_ao_todo += ate - de;
  for (int cam = 1; cam <= 4; ++cam) {
    // A camera with no playable file has no entry yet; operator[] then creates one with 0, which
    // is reported as short instead of being left out.
    const double l = por_camera[{cam, "local"}], n = por_camera[{cam, "cloud"}];
    // The camera that goes away has its absences and a restart's pause less to show.
    const double esperado = cam == kCameraQueSome ? duracao - fora_ao_todo : duracao;
    // Either kind below 80% marks the camera: in 1800 s of run the limit is 1440 s. For the camera
    // that goes away, three absences of 60 s lower it to 1296 s.
    const bool curto = l < 0.8 * esperado || n < 0.8 * esperado;
    t << fmt::format("camera {}: {:.0f} s of picture recorded locally, {:.0f} s to the cloud, in {:.0f} s of run{}\n", cam, l, n,
                     duracao, curto ? "  <-- SHORT" : "");
  }
  t << fmt::format("cloud segments reported finished: {}, uploaded (200): {}, upload failures: {}, lost: {} (holes in numbering: {})\n",
                   prontas.size(), subidas_ok.size(), subidas_falhas.size(), perdidas.size(), buracos);
  for (const auto& [k, v] : subidas_falhas) t << "  upload failed: " << k << ": " << v << "\n";
  for (const auto& p : perdidas) t << "  lost: " << p << "\n";
  t << fmt::format("HLS files uploaded: {}; motion alerts seen by the page: {} (streams opened at the recorder: {}); page calls: {}, errors: {}\n",
                   subidas_hls.load(), alertas, gravador.streams(), chamadas, erros_da_pagina);
  t << "phone backup through the simulated phone: " << backup << "\n";
  const std::string tabela = t.str();
  // The file and the terminal get the same text, so the summary stays with the run folder's other
  // results.
  std::ofstream(a.pasta / "resumo.txt") << tabela;
  std::fputs(tabela.c_str(), stdout);
  std::fflush(stdout);
  return saida && saida->success() ? 0 : 1;
}

}  // namespace zeva::soak
