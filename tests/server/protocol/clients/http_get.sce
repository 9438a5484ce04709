// One GET with Scilab's own http_get: prints the status code and the body (line feeds as \n).
[body, code] = http_get(getenv("MORVA_URL"));
mprintf("%d %s\n", code, strsubst(body, ascii(10), "\n"));
