// The address book (AddressBook.sqlitedb) as the page's Contato records: one record for every phone
// number of every person, with the name (or company), first e-mail, job title and birthday.
#pragma once

#include <vector>

#include "celular/linhas.hpp"
#include "celular/registros.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace zeva::celular {

Result<std::vector<Contato>> ler_contatos(db::Database& banco);
// The same, each record handed to `cada` as it is read. A failure comes before any record.
Result<void> ler_contatos(db::Database& banco, const ParaCadaRegistro<Contato>& cada);

// The statement `ler_contatos` runs for the probed columns of ABPerson.
std::string sql_de_contatos(const ConjuntoDeColunas& pessoa);

}  // namespace zeva::celular
