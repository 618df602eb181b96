// The names of the camera agent's recording files and folders: which names the page may hand back
// (an HLS file, a finished cloud segment), how HLS segments sort, the folders of each kind, the date
// text of the events, and the escape that keeps a folder path literal inside ffmpeg's output patterns.
//
// A name that passes a rule is a bare file name: it holds no separator and cannot name another folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zeva::cftv {

// Folders under the roaming application-data folder, one "cam-{id}" folder per camera inside each.
inline constexpr std::string_view kPastaLocal = "cftv";
inline constexpr std::string_view kPastaHls = "cftv-hls";
inline constexpr std::string_view kPastaNuvem = "cftv-nuvem";

inline constexpr std::string_view kArquivoInvalido = "arquivo inválido";

// The MP4 options of every recording's segments, local and cloud: fragmented MP4 (an empty movie box
// at the front, a fragment at every key frame, offsets relative to their own fragment), each fragment
// handed to the file as soon as it is complete. A segment whose ffmpeg is killed, crashes or loses its
// power then plays up to its last complete fragment, and loses only the pictures since the last key
// frame; a plain MP4 has its index only at its end, and ffmpeg's own buffer (up to 256 KiB, minutes
// of a quiet camera) never reaches the file.
inline constexpr std::string_view kOpcoesDoMp4Fragmentado =
    "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1";

// base / "cam-{camera_id}".
std::filesystem::path pasta_da_camera(const std::filesystem::path& base, int64_t camera_id);

// "index.m3u8", or "seg" + 1 to 9 ASCII digits + ".ts".
bool nome_hls_valido(std::string_view nome);
// Whether segment a sorts before b: by the number between "seg" and ".ts" (stable sorts keep names
// of equal numbers, seg01.ts and seg1.ts, in listing order).
bool comparar_segmentos_hls(std::string_view a, std::string_view b);

// A finished cloud segment: 10 ASCII digits, '-', 9 ASCII digits, ".mp4" (24 characters).
bool nome_de_gravacao_valido(std::string_view nome);

// Seconds since 1970-01-01 UTC as "YYYYMMDD-HHMMSS" (proleptic Gregorian, UTC).
std::string texto_da_data(uint64_t segundos);

// Every '%' doubled, so that ffmpeg's segment and strftime patterns read the text literally.
std::string escapar_para_padrao_do_ffmpeg(std::string_view texto);

}  // namespace zeva::cftv
