module benchrpc

go 1.19
