// A machine of the test's own: figures the test sets, read through the same interface as the real
// system-information source, with a count of each kind of reading so that tests can see what the
// sampler read and when.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/system_info.hpp"

namespace zeva::cftv::teste {

// The 64-bit type carries over to multiples: 16 * kGiB is 17179869184, too large for 32 bits.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Shared by the test and the sources built on it. A change here reaches a source only at its next
// matching refresh; the mutex covers every field, so one read or set directly while a sampler runs
// needs the lock too.
struct Maquina {
  mutable std::mutex mu;
  uint64_t nucleos = 4;
  float cpu = 10;
  uint64_t total = 16 * kGiB;
  uint64_t disponivel = 8 * kGiB;
  uint32_t proprio = 1000;
  std::map<uint32_t, platform::ProcessInfo> processos;
  // Readings made so far, by every source the sampler created.
  int fontes = 0, leituras_de_cpu = 0, leituras_de_memoria = 0, listas = 0, completas = 0, medidas = 0;

  // An existing pid is replaced whole, which is also how a test changes a process's figures.
  void processo(uint32_t pid, uint32_t pai, std::string nome, float cpu_de_um_nucleo, uint64_t ram) {
    std::lock_guard lk(mu);
    processos[pid] = platform::ProcessInfo{pid, pai, std::move(nome), cpu_de_um_nucleo, ram};
  }
  void sem_processo(uint32_t pid) {
    std::lock_guard lk(mu);
    processos.erase(pid);
  }
  void carga(float c) {
    std::lock_guard lk(mu);
    cpu = c;
  }
  // Both figures change under one lock, so a memory refresh cannot pair a new total with an old
  // availability.
  void memoria(uint64_t t, uint64_t d) {
    std::lock_guard lk(mu);
    total = t;
    disponivel = d;
  }
  int passadas() const {  // one memory reading per pass
    std::lock_guard lk(mu);
    return leituras_de_memoria;
  }
  int cpu_lida() const {
    std::lock_guard lk(mu);
    return leituras_de_cpu;
  }
};

// Each refresh copies figures under the machine's lock, and the getters answer from those copies
// without locking, so one source must not be used by two threads at once.
class FonteDeTeste final : public platform::SystemInfo {
 public:
  explicit FonteDeTeste(std::shared_ptr<Maquina> m) : m_(std::move(m)) {
    std::lock_guard lk(m_->mu);
    m_->fontes++;
  }
  uint32_t own_pid() const override {
    std::lock_guard lk(m_->mu);
    return m_->proprio;
  }
  uint64_t logical_processors() const override {
    std::lock_guard lk(m_->mu);
    return m_->nucleos;
  }
  void refresh_cpu() override {
    std::lock_guard lk(m_->mu);
    m_->leituras_de_cpu++;
    cpu_ = m_->cpu;
  }
  float cpu_usage() const override { return cpu_; }
  void refresh_memory() override {
    std::lock_guard lk(m_->mu);
    m_->leituras_de_memoria++;
    total_ = m_->total;
    disponivel_ = m_->disponivel;
  }
  uint64_t total_memory() const override { return total_; }
  uint64_t available_memory() const override { return disponivel_; }
  void refresh_process_list() override {
    std::lock_guard lk(m_->mu);
    m_->listas++;
    std::map<uint32_t, platform::ProcessInfo> nova;
    for (const auto& [pid, p] : m_->processos) {
      // Listing does not measure: a known process keeps its last CPU and memory figures, a new one
      // starts at zero, and one that has gone drops out.
      platform::ProcessInfo q = lista_.count(pid) ? lista_[pid] : platform::ProcessInfo{pid, 0, "", 0, 0};
      q.parent = p.parent;
      q.name = p.name;
      nova[pid] = q;
    }
    lista_ = std::move(nova);
  }
  void refresh_all_processes() override {
    std::lock_guard lk(m_->mu);
    m_->completas++;
    lista_ = m_->processos;
  }
  void refresh_processes(std::span<const uint32_t> pids) override {
    std::lock_guard lk(m_->mu);
    // Counts calls, not pids: one call for three processes adds one.
    m_->medidas++;
    for (uint32_t pid : pids) {
      auto it = m_->processos.find(pid);
      // A process that has ended leaves the list; entries whose pids were not asked for keep their
      // old figures.
      if (it == m_->processos.end()) {
        lista_.erase(pid);
      } else {
        lista_[pid] = it->second;
      }
    }
  }
  std::vector<platform::ProcessInfo> processes() const override {
    std::vector<platform::ProcessInfo> v;
    for (const auto& [pid, p] : lista_) v.push_back(p);
    return v;
  }
  // The pointer leads into this source's own list, so it must not be kept across a refresh, which
  // may remove or replace the entry.
  const platform::ProcessInfo* process(uint32_t pid) const override {
    auto it = lista_.find(pid);
    return it == lista_.end() ? nullptr : &it->second;
  }

 private:
  std::shared_ptr<Maquina> m_;
  float cpu_ = 0;
  uint64_t total_ = 0, disponivel_ = 0;
  std::map<uint32_t, platform::ProcessInfo> lista_;
};

}  // namespace zeva::cftv::teste
