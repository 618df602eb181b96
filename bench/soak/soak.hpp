// The soak run: a day's work for the real program in a chosen time, measured from outside.
//
//   zeva-soak --minutes N --run FOLDER [--address A] [--without PARTS]
//
// The conductor (conductor.cpp) starts the peers (four RTSP cameras, a recorder's alert stream, the
// storage service for uploads, a private CUPS scheduler, the simulated phone), then the program with
// its page (pagina.cpp) as a process of its own, samples that process every 10 s, switches CPU load
// on and off, takes a camera away and brings it back, and checks every recorded segment at the end.
// The cameras and the recorder listen on A (default 10.77.0.1), a private address that the caller
// puts on the loopback of a network namespace of its own (scripts/soak).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::soak {

inline constexpr const char* kCaminhoDaCamera = "/stream1";
inline constexpr const char* kUsuarioDaCamera = "adm";
inline constexpr const char* kSenhaDaCamera = "segredo";
inline constexpr const char* kUsuarioDoGravador = "admin";
inline constexpr const char* kSenhaDoGravador = "Senha:d@ 1";
inline constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

struct Argumentos {
  double minutos = 60;
  std::filesystem::path pasta;  // the run's folder
  std::string endereco = "10.77.0.1";
  uint32_t limite_gb = 1;
  // Parts of the day left out, to find which one a trend comes from (comma-separated: "hls",
  // "vivo", "versao", "monitor", "impressoras", "celular", "carga", "perda").
  std::string sem_partes;
  bool sem(std::string_view parte) const {
    return ("," + sem_partes + ",").find("," + std::string(parte) + ",") != std::string::npos;
  }
  // The program's side only (given by the conductor).
  std::vector<uint16_t> portas_das_cameras;
  uint16_t porta_do_gravador = 0;
  uint16_t porta_de_subida = 0;
  std::string ca_de_subida;
};

// "balde" under the build's storage suffix: the host of the upload addresses.
std::string host_de_subida();

int rodar_pagina(const Argumentos& a);
int rodar_condutor(const Argumentos& a, const std::filesystem::path& este_programa);

}  // namespace zeva::soak
