// The recording files without ffmpeg: the name rules and the date text (tables), the exact argument
// vectors of the three kinds, the two watchers pass by pass on temporary folders whose modification
// times the test sets, against a manual clock, and the housekeeping of recordings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cftv/gravacao_local.hpp"
#include "cftv/gravacao_nuvem.hpp"
#include "cftv/limpeza_de_gravacoes.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "cftv/visao_hls.hpp"
#include "support/test_support.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a file's modification time (and access time) to t.
void modificado_em(const fs::path& p, SystemTime t) {
  // Whole seconds and the rest are split as utimensat wants them: 1.5 s after the epoch becomes
  // tv_sec 1 and tv_nsec 500000000. A time before 1970 would give a negative remainder, which the
  // call rejects.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // With AT_SYMLINK_NOFOLLOW a link's own time is set, not its target's. A failed ASSERT leaves
  // only this helper; the calling test runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void arquivo(const fs::path& p, uint64_t tamanho, std::optional<SystemTime> quando = std::nullopt) {
  fs::create_directories(p.parent_path());
  test::write_file(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(tamanho)), 0);  // sparse: sizes cost no disk
  // The time goes last because truncate itself updates the modification time.
  if (quando) modificado_em(p, *quando);
}

// The events a watcher emitted, as "name" or "name@inicio".
struct Eventos {
  std::vector<std::string> vistos;
  // The returned function holds a pointer to this object, so the object must stay in place for as
  // long as a watcher may call it.
  Emissor emissor() {
    return [this](std::string_view evento, const Json& p) {
      std::string s = p["arquivo"].get<std::string>();
      if (p.contains("inicio")) s += "@" + p["inicio"].get<std::string>();
      // Event, camera and file are joined by colons, as in "cftv-hls-arquivo:4:seg9.ts"; the
      // "@inicio" part is there only when the payload carries that field.
      vistos.push_back(std::string(evento) + ":" + std::to_string(p["cameraId"].get<int64_t>()) + ":" + s);
    };
  }
  // Taking empties the list, so each check sees only what was emitted since the one before.
  std::vector<std::string> tomar() { return std::exchange(vistos, {}); }
};

TEST(NomesDeGravacao, HlsNamesAndSegmentOrder) {
  // A segment is "seg", one to nine ASCII digits and ".ts", in lower case: nine digits pass, ten
  // do not, and the full-width digit in the last row does not count as a digit.
  const std::pair<const char*, bool> casos[] = {
      {"index.m3u8", true},   {"seg0.ts", true},          {"seg123456789.ts", true}, {"seg01.ts", true},
      {"INDEX.m3u8", false},  {"index.M3U8", false},      {"index.m3u", false},      {"seg.ts", false},
      {"seg1.mp4", false},    {"seg1a.ts", false},        {"SEG1.TS", false},        {"seg1234567890.ts", false},
      {"seg1.ts.tmp", false}, {"index.m3u8.tmp", false},  {"seg-1.ts", false},       {"../seg1.ts", false},
      {"", false},            {"seg１.ts", false},
  };
  for (const auto& [nome, ok] : casos) EXPECT_EQ(nome_hls_valido(nome), ok) << nome;
  // Compared as text, "seg10.ts" would come before "seg9.ts"; the number decides.
  EXPECT_TRUE(comparar_segmentos_hls("seg9.ts", "seg10.ts"));
  EXPECT_FALSE(comparar_segmentos_hls("seg10.ts", "seg9.ts"));
  // Equal numbers with different zeros are equivalent: neither comes before the other, as a sort's
  // comparison requires.
  EXPECT_FALSE(comparar_segmentos_hls("seg01.ts", "seg1.ts"));
  EXPECT_FALSE(comparar_segmentos_hls("seg1.ts", "seg01.ts"));
}

TEST(NomesDeGravacao, CloudSegmentNames) {
  // The rule is ten digits, a hyphen, nine digits and ".mp4". Several wrong rows keep the right
  // total length, such as 11 + 8 digits or a second hyphen among the digits, so a check of length
  // alone would not pass.
  const std::pair<const char*, bool> casos[] = {
      {"1734567890-000000003.mp4", true},  {"0000000000-000000000.mp4", true},
      {"1734567890-00000003.mp4", false},  {"1734567890-000000003.MP4", false},
      {"1734567890-0000-0003.mp4", false}, {"173456789a-000000003.mp4", false},
      {"17345678901-00000003.mp4", false}, {"1734567890-000000003.mp4.tmp", false},
      {"1734567890_000000003.mp4", false}, {"../34567890-000000003.mp4", false},
      {"", false},
  };
  for (const auto& [nome, ok] : casos) EXPECT_EQ(nome_de_gravacao_valido(nome), ok) << nome;
}

TEST(NomesDeGravacao, DateTextAndExtensionAndEscape) {
  // The text is in UTC. The rows cross the leap day of 2000 one second at a time (951868799 is
  // still 29 February, 951868800 is 1 March), and the last shows that the year grows to five
  // digits from 10000 on.
  const std::pair<uint64_t, const char*> datas[] = {
      {0, "19700101-000000"},          {951782400, "20000229-000000"}, {951868799, "20000229-235959"}, {951868800, "20000301-000000"},
      {1734567890, "20241219-002450"}, {4102444799, "20991231-235959"}, {253402300800, "100000101-000000"},
  };
  for (const auto& [s, texto] : datas) EXPECT_EQ(texto_da_data(s), texto) << s;
  // The largest input has no expected text; it only has to give some answer.
  EXPECT_FALSE(texto_da_data(UINT64_MAX).empty());

  // Something must stand before ".mp4", and a single dot is enough: "..mp4" passes while ".mp4"
  // does not. Case counts.
  const std::pair<const char*, bool> extensoes[] = {{"a.mp4", true}, {"..mp4", true}, {".mp4", false}, {"a.MP4", false},
                                                    {"a.mp4.tmp", false}, {"mp4", false}, {"a.", false}};
  for (const auto& [nome, ok] : extensoes) EXPECT_EQ(extensao_mp4(nome), ok) << nome;

  EXPECT_EQ(escapar_para_padrao_do_ffmpeg("/dados/100%/x%d"), "/dados/100%%/x%%d");
  EXPECT_EQ(duracao_do_segmento(60u), 60s);
  // Of the values tried here only 60 is kept; an absent value, zero and the others all become 300
  // s.
  for (auto s : {std::optional<uint32_t>(), std::optional<uint32_t>(0u), std::optional<uint32_t>(30u),
                 std::optional<uint32_t>(120u), std::optional<uint32_t>(300u)})
    EXPECT_EQ(duracao_do_segmento(s), 300s);
}

TEST(NomesDeGravacao, TheKindsOwnArguments) {
  EXPECT_EQ(argumentos_hls("/d/cftv-hls/cam-7"),
            (std::vector<std::string>{"-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags",
                                      "delete_segments+omit_endlist+temp_file+independent_segments",
                                      "-hls_segment_filename", "/d/cftv-hls/cam-7/seg%d.ts",
                                      "/d/cftv-hls/cam-7/index.m3u8"}));
  // A path without '%' needs no working folder, since the arguments above already carry full
  // paths.
  EXPECT_FALSE(pasta_de_trabalho_hls("/d/cftv-hls/cam-7"));
  // The HLS muxer cannot escape a '%': it runs in the folder on bare names.
  EXPECT_EQ(argumentos_hls("/d/100%/cam-7").back(), "index.m3u8");
  // This must agree with the bare names above: they reach the camera's folder only if ffmpeg is
  // started in it.
  EXPECT_EQ(pasta_de_trabalho_hls("/d/100%/cam-7"), fs::path("/d/100%/cam-7"));

  // Here '%' can be escaped, so the folder's own one is doubled while the date fields stay single
  // for strftime to fill in. The fragmented MP4 flags put the header first, so a file cut short
  // can still be read up to its last complete fragment.
  EXPECT_EQ(argumentos_de_gravacao_local("/d/100%/cftv/cam-7"),
            (std::vector<std::string>{"-f", "segment", "-segment_time", "300", "-segment_format", "mp4",
                                      "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1", "-strftime", "1",
                                      "-reset_timestamps", "1", "/d/100%%/cftv/cam-7/%Y%m%d-%H%M%S.mp4"}));
  // The start time and the counter make names that nome_de_gravacao_valido accepts. There is no
  // -strftime here, so %09d is left for the segment counter.
  EXPECT_EQ(argumentos_de_gravacao_nuvem("/d/cftv-nuvem/cam-7", 60s, 1734567890),
            (std::vector<std::string>{"-f", "segment", "-segment_time", "60", "-segment_format", "mp4",
                                      "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1",
                                      "-reset_timestamps", "1", "/d/cftv-nuvem/cam-7/1734567890-%09d.mp4"}));
  // A start of 5 is padded to ten digits; unpadded, the name would fail the rule for cloud
  // segments.
  EXPECT_EQ(argumentos_de_gravacao_nuvem("/d/a%b", 300s, 5).back(), "/d/a%%b/0000000005-%09d.mp4");
}

TEST(VigiaHls, AnnouncesEachSegmentOnceInNumberOrderAndThePlaylistWhenItChanges) {
  test::TempDir dir;
  const fs::path pasta = dir.path() / "cam-4";
  Eventos ev;
  VigiaHls vigia(4, pasta);
  vigia.passo(ev.emissor());  // no folder yet: nothing, and no harm
  EXPECT_TRUE(ev.tomar().empty());

  const auto t0 = std::chrono::system_clock::now() - 1h;
  // Of these nine names only seg9.ts and seg10.ts are valid. The higher number is created first,
  // so the order of the events cannot come from the order of creation.
  for (const char* n : {"seg10.ts", "seg9.ts", "seg.ts", "seg1234567890.ts", "SEG1.TS", "seg11.ts.tmp", "index.m3u8.tmp",
                        "seg1a.ts", "notas.txt"})
    arquivo(pasta / n, 10, t0);
  vigia.passo(ev.emissor());
  EXPECT_EQ(ev.tomar(), (std::vector<std::string>{"cftv-hls-arquivo:4:seg9.ts", "cftv-hls-arquivo:4:seg10.ts"}));

  arquivo(pasta / "index.m3u8", 100, t0);
  vigia.passo(ev.emissor());
  EXPECT_EQ(ev.tomar(), (std::vector<std::string>{"cftv-hls-arquivo:4:index.m3u8"}));
  vigia.passo(ev.emissor());
  EXPECT_TRUE(ev.tomar().empty()) << "an unchanged playlist is not announced again";

  // ffmpeg drops seg9.ts from the playlist; a file of that name made later is not announced again.
  fs::remove(pasta / "seg9.ts");
  arquivo(pasta / "seg11.ts", 10, t0);
  // Only the modification time moves; the size stays at 100 bytes, and that is enough to count as
  // a change.
  modificado_em(pasta / "index.m3u8", t0 + 2s);
  vigia.passo(ev.emissor());
  arquivo(pasta / "seg9.ts", 10, t0);
  modificado_em(pasta / "index.m3u8", t0 + 4s);
  vigia.passo(ev.emissor());
  // The first pass gives seg11.ts and then the playlist; the second gives the playlist alone,
  // because the returned seg9.ts is still remembered.
  EXPECT_EQ(ev.tomar(), (std::vector<std::string>{"cftv-hls-arquivo:4:seg11.ts", "cftv-hls-arquivo:4:index.m3u8",
                                                  "cftv-hls-arquivo:4:index.m3u8"}));
}

class VigiaNuvemTeste : public ::testing::Test {
 protected:
  fs::path cam(int n) const { return dir_.path() / "cftv-nuvem" / ("cam-" + std::to_string(n)); }
  // A file of camera 4 last written `ha` ago by the manual clock.
  void segmento(const std::string& nome, std::chrono::seconds ha, uint64_t tamanho = 10) {
    // The age is taken from the manual clock, so advancing it ages the files already there. A
    // negative `ha` dates the file in the future.
    arquivo(cam(4) / nome, tamanho, relogio_.now_system() - ha);
  }
  // The clock stands still during a pass, so this text, taken just before or after one, equals the
  // "inicio" of a file first seen in that pass.
  std::string data() const { return texto_da_data(segundos_unix(relogio_)); }

  test::TempDir dir_;
  ManualClock relogio_;
  Eventos ev_;
};

TEST_F(VigiaNuvemTeste, TheNewestSegmentWaitsForANewerOneOrForItsSilence) {
  // The silence allowed is the segment's length plus 60 s, here 300 + 60 = 360 s.
  VigiaNuvem vigia(4, cam(4), dir_.path() / "cftv-nuvem", 300s);
  const std::string a = "1734567890-000000003.mp4", b = "1734567890-000000004.mp4";
  segmento(b, 0s);
  segmento(a, 10s);
  segmento("1734567890-00000005.mp4", 1000s);  // not a segment name
  const std::string inicio = data();
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_EQ(ev_.tomar(), (std::vector<std::string>{"cftv-gravacao-pronta:4:" + a + "@" + inicio}));

  // Silent for exactly 360 s: still growing as far as the watcher knows; 361 s: finished.
  relogio_.advance(5s);
  modificado_em(cam(4) / b, relogio_.now_system() - 360s);
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_TRUE(ev_.tomar().empty());
  // Now 361 s are more than 360. The event still carries the date of the first pass, six seconds
  // back, when the file was first seen.
  relogio_.advance(1s);
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_EQ(ev_.tomar(), (std::vector<std::string>{"cftv-gravacao-pronta:4:" + b + "@" + inicio}));

  // A file dated in the future has no age: never finished by silence.
  const std::string c = "1734567890-000000005.mp4";
  segmento(c, -30s);
  // The file is still 25 s ahead of the clock. The one before it is no longer the newest, but it
  // was announced five seconds ago and is not repeated yet.
  relogio_.advance(5s);
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_TRUE(ev_.tomar().empty());
}

TEST_F(VigiaNuvemTeste, AnnouncedSegmentsComeAgainAfter600sWithTheirFirstSightAndGoneOnesAreForgotten) {
  VigiaNuvem vigia(4, cam(4), dir_.path() / "cftv-nuvem", 60s);
  const std::string a = "0000000100-000000000.mp4", b = "0000000100-000000001.mp4";
  segmento(a, 200s);
  segmento(b, 121s);  // past 60 + 60 s of silence
  const std::string primeira = data();
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_EQ(ev_.tomar().size(), 2u);

  relogio_.advance(600s);
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_TRUE(ev_.tomar().empty()) << "600 s exactly is not more than 600 s";
  relogio_.advance(1s);
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_EQ(ev_.tomar(), (std::vector<std::string>{"cftv-gravacao-pronta:4:" + a + "@" + primeira,
                                                   "cftv-gravacao-pronta:4:" + b + "@" + primeira}));

  // Discarded, then back under the same name: a new segment, announced at once with a new first sight.
  fs::remove(cam(4) / a);
  relogio_.advance(5s);
  // The file's absence can be noticed only by a pass, so one has to run before the name comes
  // back; otherwise it would pass for the same segment.
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_TRUE(ev_.tomar().empty());
  relogio_.advance(5s);
  segmento(a, 300s);
  vigia.passo(relogio_, ev_.emissor());
  EXPECT_EQ(ev_.tomar(), (std::vector<std::string>{"cftv-gravacao-pronta:4:" + a + "@" + data()}));
  // Without this difference the check above could not tell a new first sight from the old one.
  EXPECT_NE(data(), primeira);
}

TEST_F(VigiaNuvemTeste, EverySixtiethPassHoldsTheCloudFolderUnder20GiB) {
  VigiaNuvem vigia(4, cam(4), dir_.path() / "cftv-nuvem", 300s);
  // Another camera's segments: 11 + 11 GiB, sparse.
  arquivo(cam(9) / "0000000100-000000000.mp4", 11 * kGiB, relogio_.now_system() - 2h);
  arquivo(cam(9) / "0000000100-000000001.mp4", 11 * kGiB, relogio_.now_system() - 1h);
  // Camera 4 has no folder in this test; its passes count all the same, and the limit covers the
  // whole cloud folder, other cameras included.
  for (int i = 0; i < 59; ++i) vigia.passo(relogio_, ev_.emissor());
  EXPECT_TRUE(fs::exists(cam(9) / "0000000100-000000000.mp4")) << "never before the 60th pass";
  vigia.passo(relogio_, ev_.emissor());
  // 22 GiB exceed 20, so the file from two hours ago goes; the 11 GiB left are within the limit
  // and the newer one stays.
  EXPECT_FALSE(fs::exists(cam(9) / "0000000100-000000000.mp4"));
  EXPECT_TRUE(fs::exists(cam(9) / "0000000100-000000001.mp4"));
  EXPECT_EQ(vigia.passes(), 60u);
}

class Limpeza : public ::testing::Test {
 protected:
  // cftv/cam-1 and cam-2, a link to a third camera folder, and files that do not count.
  void preparar() {
    // The three files that count are one hour apart, with a.mp4 the oldest and c.mp4 the newest,
    // so the order of deletion is fixed.
    const auto t = std::chrono::system_clock::now() - 24h;
    arquivo(raiz_ / "cam-1" / "a.mp4", 100, t);
    arquivo(raiz_ / "cam-2" / "b.mp4", 100, t + 1h);
    arquivo(fora_.path() / "cam-3" / "c.mp4", 100, t + 2h);
    fs::create_directory_symlink(fora_.path() / "cam-3", raiz_ / "cam-3");
    // These are bigger and older than the files that count: if one were counted, it would raise
    // the total and be the first to go.
    for (const char* n : {"cam-1/A.MP4", "cam-1/d.mp4.tmp", "cam-1/sem-extensao", "cam-1/.mp4", "cam-1/fundo/e.mp4", "topo.mp4"})
      arquivo(raiz_ / n, 1000, t - 1h);
  }
  std::vector<std::string> restantes() const {
    std::vector<std::string> out;
    for (const char* n : {"cam-1/a.mp4", "cam-2/b.mp4", "cam-3/c.mp4"})
      if (fs::exists(raiz_ / n)) out.push_back(n);
    return out;
  }
  test::TempDir dir_, fora_;
  // It is built from dir_, which must therefore be declared before it.
  fs::path raiz_ = dir_.path() / "cftv";
};

TEST_F(Limpeza, OldestFirstUntilTheTotalIsAtMostTheLimit) {
  struct Caso {
    uint64_t limite;
    uint64_t apagadas;
    std::vector<std::string> restantes;
  };
  // Three files of 100 bytes make 300. A limit of 299 takes one and leaves 200; a limit of 100
  // takes two, because a total equal to the limit is allowed.
  const Caso casos[] = {
      {300, 0, {"cam-1/a.mp4", "cam-2/b.mp4", "cam-3/c.mp4"}},  // exactly the limit
      {299, 1, {"cam-2/b.mp4", "cam-3/c.mp4"}},
      {100, 2, {"cam-3/c.mp4"}},
      {0, 3, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.limite);
    preparar();  // every case on the same layout
    auto r = limpar_gravacoes(raiz_, c.limite);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.apagadas);
    EXPECT_EQ(restantes(), c.restantes);
    for (const char* n : {"cam-1/A.MP4", "cam-1/d.mp4.tmp", "cam-1/sem-extensao", "cam-1/.mp4", "cam-1/fundo/e.mp4", "topo.mp4"})
      EXPECT_TRUE(fs::exists(raiz_ / n)) << n;
    fs::remove_all(raiz_);
    // remove_all deletes the link without following it, so the real folder outside is cleared
    // separately before the next case.
    fs::remove_all(fora_.path() / "cam-3");
  }
}

TEST_F(Limpeza, AFileThatCannotBeMeasuredOrAFolderThatCannotBeListedDeletesNothing) {
  preparar();
  // The link's name counts as a recording but its target does not exist, so asking for its size
  // fails.
  fs::create_symlink(raiz_ / "cam-2" / "sumiu.mp4.alvo", raiz_ / "cam-2" / "sumiu.mp4");
  auto r = limpar_gravacoes(raiz_, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // A limit of 0 would delete all three; that they remain shows that everything is measured before
  // the first deletion.
  EXPECT_EQ(restantes().size(), 3u);

  EXPECT_FALSE(limpar_gravacoes(dir_.path() / "nao-existe", 0));
}

TEST(LimpezaLocal, OneThreadWhoseFirstPassRunsAtOnceThenEvery300sUnderTheLastLimit) {
  test::TempDir dir;
  const fs::path raiz = dir.path() / "cftv";
  auto relogio = std::make_shared<ManualClock>();
  // Real time serves here although the clock is manual, since only the order of the files' ages
  // decides which goes first.
  const auto t = std::chrono::system_clock::now() - 1h;
  arquivo(raiz / "cam-1" / "velho.mp4", kGiB, t);
  arquivo(raiz / "cam-2" / "novo.mp4", kGiB, t + 1s);
  {
    LimpezaLocal limpeza(relogio);
    EXPECT_EQ(limpeza.limite(), 0u);
    // The limit is given in GiB and kept in bytes; zero is raised to 1 GiB, which is the limit the
    // passes below work under.
    limpeza.definir_limite(10);
    EXPECT_EQ(limpeza.limite(), 10 * kGiB);
    limpeza.definir_limite(5);
    EXPECT_EQ(limpeza.limite(), 5368709120u);
    limpeza.definir_limite(0);
    EXPECT_EQ(limpeza.limite(), kGiB);

    EXPECT_TRUE(limpeza.iniciar(raiz));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(limpeza.iniciar(raiz)) << "one thread for every camera";
    // The thread must already be asleep on the clock before the test advances it; otherwise its
    // 300 s would start from the later time.
    ASSERT_TRUE(test::wait_until([&] { return limpeza.passes() == 1 && relogio->sleepers() == 1; }));
    EXPECT_FALSE(fs::exists(raiz / "cam-1" / "velho.mp4"));
    EXPECT_TRUE(fs::exists(raiz / "cam-2" / "novo.mp4"));

    // The total is 2 GiB again, so the next pass has to delete novo.mp4, now the oldest.
    arquivo(raiz / "cam-1" / "outro.mp4", kGiB, t + 2s);
    relogio->advance(299s);
    // A short real pause gives the thread a chance to make a pass too early, which the next check
    // would show.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(limpeza.passes(), 1u);
    relogio->advance(1s);
    ASSERT_TRUE(test::wait_until([&] { return limpeza.passes() == 2; }));
    EXPECT_FALSE(fs::exists(raiz / "cam-2" / "novo.mp4"));
  }  // the thread ends with its owner
  // No sleeper is left, so the wait was ended by destroying the owner, not by time passing.
  EXPECT_EQ(relogio->sleepers(), 0);
}

}  // namespace
}  // namespace zeva::cftv
