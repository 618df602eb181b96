/*
 * Wraps the header's `serializar` template in four plain functions, one per whole answer, each
 * turning the finished text into a successful Result.
 */
#include "celular/registros.hpp"

namespace zeva::celular {

Result<std::string> serializar_estado_do_celular(EstadoDoCelular r) { return serializar(r); }
Result<std::string> serializar_pagina_de_mensagens(PaginaDeMensagens r) { return serializar(r); }
Result<std::string> serializar_albuns_do_aparelho(AlbunsDoAparelho r) { return serializar(r); }
Result<std::string> serializar_progresso_do_backup(ProgressoDoBackup r) { return serializar(r); }

}  // namespace zeva::celular
