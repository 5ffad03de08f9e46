#pragma once
// Copies of archived PDFs in the folder the user chose: one subfolder per
// tenant, named {uc}_{reference}_{hash12}.pdf. Never overwrites a different
// file and never writes through a link.
#include <filesystem>
#include <string>
#include <vector>

namespace arvendo {

inline constexpr const char* LOCAL_TENANT_INVALID = "Contratante invalido.";
inline constexpr const char* LOCAL_BILL_INVALID = "Identificacao da fatura invalida.";
inline constexpr const char* LOCAL_FOLDER_UNAVAILABLE = "A pasta local nao esta disponivel.";
inline constexpr const char* LOCAL_TENANT_FOLDER_IS_LINK = "A pasta do contratante nao pode ser um atalho.";
inline constexpr const char* LOCAL_PDF_SIZE_INVALID = "Tamanho do PDF local invalido.";
inline constexpr const char* LOCAL_NOT_PDF = "Arquivo local nao e PDF.";
inline constexpr const char* LOCAL_TARGET_IS_LINK = "O destino nao pode ser um atalho.";
inline constexpr const char* LOCAL_DIFFERENT_FILE_EXISTS =
    "Arquivo diferente ja existe no destino; original preservado.";

// Exports the staged PDFs `files` (names relative to the lease's work folder
// `spool`, UTF-8) into `destination`/`tenant`/ and returns the copies' paths
// as UTF-8 text, in the order of `files`. An empty destination exports
// nothing. Refusals are ProtocolError; file-system failures pass unchanged.
// A failure part-way leaves the copies already made.
std::vector<std::string> export_pdfs(const std::string& destination, const std::string& tenant,
                                     const std::string& uc, const std::string& reference,
                                     const std::filesystem::path& spool, const std::vector<std::string>& files);

}  // namespace arvendo
