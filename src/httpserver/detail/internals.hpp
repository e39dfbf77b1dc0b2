// The server's inside: the headers that include this one are for the library
// itself and for the tests and fuzz targets that link httpserver_internals.
// Everything else goes through httpserver.hpp and session.hpp, whose
// contracts are the ones kept.
#pragma once

#ifndef HTTPSERVER_INTERNALS
#error "the server's own header: use httpserver.hpp or session.hpp, or link httpserver_internals"
#endif
