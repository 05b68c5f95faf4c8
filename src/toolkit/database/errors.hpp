#pragma once
// Error values of the database room, and the conversion of libpqxx exceptions
// into them.
#include <exception>
#include <string>

#include "toolkit/error.hpp"

namespace tavri::toolkit::database {

inline const Error UnsupportedDialect = Error::Sentinel("Unsupported Dialect");
inline const Error MissingConnInstance = Error::Sentinel("Missing Connection Instance");
inline const Error ResourceNotFound = Error::Sentinel("Resource Not Found");

// Go's context error text, so callers of StatusCheck see the familiar message.
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
inline const Error ErrPoolClosed = Error::Sentinel("connection pool closed");
inline const Error ErrPoolTimeout = Error::Sentinel("timed out waiting for a database connection");
inline const Error ErrBrokenConnection = Error::Sentinel("database connection broken");
inline const Error ErrTxDone =
    Error::Sentinel("transaction has already been committed or rolled back");
inline const Error ErrUnitFault = Error::Sentinel("unit of work faulted");

// Server errors by SQL state, for the classes callers branch on. Any other
// server error still carries its state in the text ("... (SQLSTATE 42P01)").
inline const Error ErrUniqueViolation = Error::Sentinel("unique violation");           // 23505
inline const Error ErrForeignKeyViolation = Error::Sentinel("foreign key violation");  // 23503
inline const Error ErrNotNullViolation = Error::Sentinel("not null violation");        // 23502
inline const Error ErrInvalidTextRepresentation =
    Error::Sentinel("invalid text representation");  // 22P02

// Converts an exception thrown by libpqxx (or the standard library) into an
// Error. The text is the server's primary message with its SQL state, never
// the statement's parameters or the connection string.
Error FromException(const std::exception& e);

// The five-character SQL state carried by an error made by FromException,
// at any wrapping depth; "" when there is none.
std::string SqlState(const Error& err);
// The constraint named in a unique, foreign-key, not-null or check violation; "" when none.
std::string ConstraintName(const Error& err);

}  // namespace tavri::toolkit::database
