# The HTTP target needs the server's session and the whole request pipeline.
hostagent_fuzz(http_fuzz SOURCES http_fuzz.cpp
  ${src}/httpserver/session.cpp ${src}/httpserver/detail/requesthead.cpp ${src}/httpserver/detail/framing.cpp
  ${src}/httpserver/detail/wire.cpp ${src}/httpserver/testing.cpp
  ${src}/router/router.cpp ${src}/routercore/routercore.cpp ${src}/httpmsg/httpmsg.cpp
  ${src}/health/health.cpp ${src}/allocstats/allocstats.cpp ${src}/allocstats/counter.cpp
  ${src}/reqid/reqid.cpp ${src}/reqid/vdso_getrandom.cpp ${src}/sevrank/log.cpp ${src}/sevrank/logLvl.cpp
  ${src}/linewriter/linewriter.cpp ${src}/linewriter/writerthread.cpp
  ${src}/msgformat/msgformat.cpp ${src}/jsontext/jsontext.cpp
  ${src}/sniff/sniff.cpp
  LIBS httpserver_internals Boost::headers Threads::Threads)
