// wirejudge starts a plugin program and checks, with Go's own net/rpc client,
// its start-up lines, its endpoint, the token handshake and the RPC wire.
//
//	wirejudge -plugin PATH -case NAME [-type "SIA DC-09"]
//
// Exit status 0 when every check of the case held; failures are printed.
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/rpc"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"sync"
	"syscall"
	"time"
)

var (
	pluginPath = flag.String("plugin", "", "plugin program to start")
	caseName   = flag.String("case", "", "check to run: "+strings.Join(caseNames(), ", "))
	wantType   = flag.String("type", "SIA DC-09", "protocol type GetProtocol must report")
)

var failures int

func failf(format string, args ...any) {
	failures++
	fmt.Printf("FAIL: "+format+"\n", args...)
}

func check(cond bool, format string, args ...any) {
	if !cond {
		failf(format, args...)
	}
}

const alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"

var tokenRe = regexp.MustCompile(`^[a-zA-Z0-9_-]{64}$`)

// plugin is one started plugin process and its standard output lines.
type plugin struct {
	cmd   *exec.Cmd
	dir   string
	lines chan string
	token string
	proto string
	addr  string
	done  chan struct{}
	state *os.ProcessState
}

func start(args ...string) *plugin {
	dir, err := os.MkdirTemp("", "wirejudge")
	if err != nil {
		panic(err)
	}
	p := &plugin{dir: dir, lines: make(chan string, 100), done: make(chan struct{})}
	p.cmd = exec.Command(*pluginPath, args...)
	p.cmd.Dir = dir
	p.cmd.Stderr = os.Stderr
	out, err := p.cmd.StdoutPipe()
	if err != nil {
		panic(err)
	}
	if err := p.cmd.Start(); err != nil {
		panic(err)
	}
	go func() {
		r := bufio.NewReader(out)
		for {
			line, err := r.ReadString('\n')
			if line != "" {
				p.lines <- line
			}
			if err != nil {
				break
			}
		}
		p.cmd.Wait()
		p.state = p.cmd.ProcessState
		close(p.done)
		close(p.lines)
	}()
	return p
}

// line returns the next output line, or "" after the limit.
func (p *plugin) line(limit time.Duration) string {
	select {
	case l, ok := <-p.lines:
		if !ok {
			return ""
		}
		return l
	case <-time.After(limit):
		return ""
	}
}

// ready reads the three start-up lines and checks their form.
func (p *plugin) ready() bool {
	objects := p.line(10 * time.Second)
	check(objects == "qx_converter: objects: RilkoRpc, PluginObject\n", "objects line: %q", objects)
	tok := p.line(10 * time.Second)
	if !strings.HasPrefix(tok, "qx_converter: auth-token: ") || !strings.HasSuffix(tok, "\n") {
		failf("auth-token line: %q", tok)
		return false
	}
	p.token = strings.TrimSuffix(strings.TrimPrefix(tok, "qx_converter: auth-token: "), "\n")
	check(tokenRe.MatchString(p.token), "token %q is not 64 characters of the alphabet", p.token)
	ready := p.line(10 * time.Second)
	if _, err := fmt.Sscanf(ready, "qx_converter: ready: proto=%s addr=%s\n", &p.proto, &p.addr); err != nil {
		failf("ready line: %q (%v)", ready, err)
		return false
	}
	return true
}

func (p *plugin) stop() {
	p.cmd.Process.Kill()
	<-p.done
	os.RemoveAll(p.dir)
}

func (p *plugin) dialRaw() net.Conn {
	addr := p.addr
	if p.proto == "unix" {
		addr = filepath.Join(p.dir, p.addr)
	}
	c, err := net.Dial(p.proto, addr)
	if err != nil {
		failf("dial %s %s: %v", p.proto, addr, err)
		return nil
	}
	return c
}

func (p *plugin) client() *rpc.Client {
	c := p.dialRaw()
	if c == nil {
		return nil
	}
	fmt.Fprintf(c, "Auth-Token: %s\n\n", p.token)
	return rpc.NewClient(c)
}

// closedSilently: the peer closes the connection without sending a byte.
func closedSilently(c net.Conn) error {
	c.SetReadDeadline(time.Now().Add(2 * time.Second))
	buf := make([]byte, 64)
	n, err := c.Read(buf)
	if n > 0 {
		return fmt.Errorf("got %q", buf[:n])
	}
	// A close with bytes still unread on the plugin's side arrives as a reset.
	if err != io.EOF && !errors.Is(err, syscall.ECONNRESET) {
		return fmt.Errorf("not closed: %v", err)
	}
	return nil
}

// stillOpen: nothing arrives and the connection stays open for a moment.
func stillOpen(c net.Conn) error {
	c.SetReadDeadline(time.Now().Add(300 * time.Millisecond))
	buf := make([]byte, 64)
	n, err := c.Read(buf)
	c.SetReadDeadline(time.Time{})
	var ne net.Error
	if n == 0 && errors.As(err, &ne) && ne.Timeout() {
		return nil
	}
	return fmt.Errorf("read %q, %v", buf[:n], err)
}

func getProtocol(cl *rpc.Client) (string, error) {
	var reply string
	err := cl.Call("PluginObject.GetProtocol", "", &reply)
	return reply, err
}

var cases = map[string]func(){
	"startup":   caseStartup,
	"proto":     caseProto,
	"ports":     casePorts,
	"handshake": caseHandshake,
	"exit":      caseExit,
	"calls":     caseCalls,
	"errors":    caseErrors,
	"garbage":   caseGarbage,
}

func caseNames() []string {
	return []string{"startup", "proto", "ports", "handshake", "exit", "calls", "errors", "garbage"}
}

// Start-up lines, socket file, identity, and a token that differs per process.
func caseStartup() {
	a := start()
	defer a.stop()
	if !a.ready() {
		return
	}
	check(a.proto == "unix", "default proto %q", a.proto)
	check(len(a.addr) == 8 && strings.Trim(a.addr, alphabet) == "", "socket name %q", a.addr)
	if st, err := os.Stat(filepath.Join(a.dir, a.addr)); err != nil {
		failf("socket file: %v", err)
	} else {
		check(st.Mode()&os.ModeSocket != 0 && st.Mode().Perm() == 0600, "socket mode %v", st.Mode())
	}
	cl := a.client()
	if cl == nil {
		return
	}
	defer cl.Close()
	reply, err := getProtocol(cl)
	check(err == nil && reply == `{"version":"V1.004.0000000.0","type":"`+*wantType+`"}`, "GetProtocol: %q %v", reply, err)
	var state string
	err = cl.Call("PluginObject.GetState", "", &state)
	check(err == nil && state == "not runnig", "GetState: %q %v", state, err)
	var empty string = "x"
	err = cl.Call("PluginObject.KeepAlive", "", &empty)
	check(err == nil && empty == "", "KeepAlive: %q %v", empty, err)

	b := start()
	defer b.stop()
	if b.ready() {
		check(a.token != b.token, "two processes share the token %q", a.token)
	}
}

// rilko:proto: only "tcp" picks TCP; unixdir and prefix change nothing visible.
func caseProto() {
	for _, args := range [][]string{
		{"-rilko:proto=TCP"}, {"--rilko:proto", "udp"}, {"-rilko:proto="},
		{"-rilko:unixdir=/tmp", "-rilko:prefix=other"},
	} {
		p := start(args...)
		if p.ready() {
			check(p.proto == "unix" && len(p.addr) == 8, "%v: ready proto=%s addr=%s", args, p.proto, p.addr)
			_, err := os.Stat(filepath.Join(p.dir, p.addr))
			check(err == nil, "%v: socket not in the working directory: %v", args, err)
		}
		p.stop()
	}
	p := start("-rilko:proto", "tcp")
	defer p.stop()
	if p.ready() {
		check(p.proto == "tcp" && strings.HasPrefix(p.addr, "127.0.0.1:"), "tcp ready: proto=%s addr=%s", p.proto, p.addr)
		if cl := p.client(); cl != nil {
			reply, err := getProtocol(cl)
			check(err == nil && reply != "", "GetProtocol over tcp: %q %v", reply, err)
			cl.Close()
		}
	}
	bad := start("-rilko:nope=1")
	<-bad.done
	check(bad.state.ExitCode() == 2, "unknown flag: exit status %d", bad.state.ExitCode())
	bad.stop()
}

// Every loopback port the tcp kind tries is taken: one fatal line, status 0.
func casePorts() {
	var held []net.Listener
	for port := 1024; port <= 1523; port++ {
		if l, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port)); err == nil {
			held = append(held, l)
		}
	}
	defer func() {
		for _, l := range held {
			l.Close()
		}
	}()
	p := start("-rilko:proto=tcp")
	defer p.stop()
	objects := p.line(10 * time.Second)
	check(strings.HasPrefix(objects, "qx_converter: objects: "), "objects line: %q", objects)
	fatal := p.line(30 * time.Second)
	check(fatal == "qx_converter: fatal: err-connection-failed: Could not connect in 500 attemps, using tcp protocol\n",
		"fatal line: %q", fatal)
	select {
	case <-p.done:
		check(p.state.ExitCode() == 0, "exit status %d", p.state.ExitCode())
	case <-time.After(10 * time.Second):
		failf("plugin still running after the fatal line")
	}
}

// The header block: exact key, exact token, where the block ends.
func caseHandshake() {
	p := start()
	defer p.stop()
	if !p.ready() {
		return
	}
	for _, h := range []struct{ name, header string }{
		{"lower-case key", "auth-token: " + p.token + "\n\n"},
		{"63 characters", "Auth-Token: " + p.token[:63] + "\n\n"},
		{"empty token", "Auth-Token: \n\n"},
		{"value with more after a separator", "Auth-Token: " + p.token + ": x\n\n"},
	} {
		c := p.dialRaw()
		if c == nil {
			return
		}
		fmt.Fprint(c, h.header)
		if err := closedSilently(c); err != nil {
			failf("%s: %v", h.name, err)
		}
		c.Close()
	}
	if l := p.line(200 * time.Millisecond); l != "" {
		failf("refused tokens wrote output: %q", l)
	}

	accepted := func(name string, parts ...string) {
		c := p.dialRaw()
		if c == nil {
			return
		}
		defer c.Close()
		for i, part := range parts {
			fmt.Fprint(c, part)
			if i < len(parts)-1 {
				if err := stillOpen(c); err != nil {
					failf("%s: after %q the connection did not wait: %v", name, part, err)
				}
			}
		}
		cl := rpc.NewClient(c)
		reply, err := getProtocol(cl)
		check(err == nil && reply != "", "%s: GetProtocol %q %v", name, reply, err)
	}
	accepted("carriage return before line feed", "Auth-Token: "+p.token+"\r\n\n")
	accepted("header value holding a separator", "X-Note: a: b\nAuth-Token: "+p.token+"\n\n")
	accepted("CRLFCRLF keeps waiting", "Auth-Token: "+p.token+"\r\n\r\n", "\n")
	accepted("header in pieces", "Auth-", "Token: "+p.token, "\n", "\n")

	// The peer leaves before the block ends: one "error" line.
	c := p.dialRaw()
	if c != nil {
		fmt.Fprint(c, "Auth-Token: x\n")
		c.Close()
		l := p.line(5 * time.Second)
		check(l == "qx_converter: error: EOF\n", "early close: %q", l)
	}

	// A header block without an end is not buffered for ever: past 64 KiB
	// the plugin writes one "error" line and closes the connection.
	c = p.dialRaw()
	if c != nil {
		fmt.Fprint(c, "Auth-Token: "+p.token+"\nX: "+strings.Repeat("a", 64*1024))
		l := p.line(5 * time.Second)
		check(l == "qx_converter: error: header block longer than 65536 bytes\n", "endless header: %q", l)
		if err := closedSilently(c); err != nil {
			failf("endless header: %v", err)
		}
		c.Close()
	}
}

// RilkoRpc.Exit ends the process with the given status and answers nothing.
func caseExit() {
	p := start()
	defer p.stop()
	if !p.ready() {
		return
	}
	cl := p.client()
	if cl == nil {
		return
	}
	var reply int
	call := cl.Go("RilkoRpc.Exit", 3, &reply, nil)
	select {
	case <-p.done:
		check(p.state.ExitCode() == 3, "exit status %d", p.state.ExitCode())
	case <-time.After(10 * time.Second):
		failf("plugin did not exit")
		return
	}
	select {
	case <-call.Done:
		check(call.Error != nil, "Exit was answered (reply %d)", reply)
	case <-time.After(5 * time.Second):
		failf("connection not closed after exit")
	}
}

// Concurrent calls on one connection and on several.
func caseCalls() {
	p := start()
	defer p.stop()
	if !p.ready() {
		return
	}
	var clients []*rpc.Client
	for i := 0; i < 3; i++ {
		if cl := p.client(); cl != nil {
			clients = append(clients, cl)
			defer cl.Close()
		}
	}
	if len(clients) != 3 {
		return
	}
	var wg sync.WaitGroup
	var mu sync.Mutex
	bad := 0
	for g := 0; g < 24; g++ {
		wg.Add(1)
		go func(g int) {
			defer wg.Done()
			cl := clients[g%3]
			for i := 0; i < 100; i++ {
				method, want := "PluginObject.GetState", "not runnig"
				switch i % 3 {
				case 1:
					method, want = "PluginObject.KeepAlive", ""
				case 2:
					method, want = "PluginObject.GetProtocol", `{"version":"V1.004.0000000.0","type":"`+*wantType+`"}`
				}
				var reply string
				if err := cl.Call(method, fmt.Sprint(g, i), &reply); err != nil || reply != want {
					mu.Lock()
					bad++
					mu.Unlock()
				}
			}
		}(g)
	}
	wg.Wait()
	check(bad == 0, "%d of 2400 concurrent calls went wrong", bad)
}

// Go's server error texts; the connection keeps working after each.
func caseErrors() {
	p := start()
	defer p.stop()
	if !p.ready() {
		return
	}
	cl := p.client()
	if cl == nil {
		return
	}
	defer cl.Close()
	var s string
	var n int
	for _, c := range []struct {
		method string
		arg    any
		reply  any
		want   string
	}{
		{"PluginObject.Nope", "", &s, "rpc: can't find method PluginObject.Nope"},
		{"Nope.Start", "", &s, "rpc: can't find service Nope.Start"},
		{"NoDot", "", &s, "rpc: service/method request ill-formed: NoDot"},
		{"PluginObject.GetState", 5, &s, "gob: decoding into local type *string, received remote type int"},
		{"RilkoRpc.Exit", "3", &n, "gob: decoding into local type *int, received remote type string"},
		{"PluginObject.GetState", struct{ A int }{7}, &s, "gob: decoding into local type *string, received remote type "},
	} {
		err := cl.Call(c.method, c.arg, c.reply)
		if err == nil || !strings.HasPrefix(err.Error(), c.want) {
			failf("%s(%v): error %v, want %q", c.method, c.arg, err, c.want)
		}
		reply, err := getProtocol(cl)
		check(err == nil && reply != "", "after %s: GetProtocol %q %v", c.method, reply, err)
	}
}

// Garbage after the handshake closes that connection only.
func caseGarbage() {
	p := start()
	defer p.stop()
	if !p.ready() {
		return
	}
	good := p.client()
	if good == nil {
		return
	}
	defer good.Close()
	for _, garbage := range []string{
		"\x05hello",
		"\xfc\x7f\xff\xff\xff", // a message length of 2 GiB
		"GET / HTTP/1.0\r\n\r\n" + strings.Repeat("x", 80), // 'G' read as a length
	} {
		c := p.dialRaw()
		if c == nil {
			return
		}
		fmt.Fprintf(c, "Auth-Token: %s\n\n%s", p.token, garbage)
		if err := closedSilently(c); err != nil {
			failf("garbage %q: %v", garbage, err)
		}
		c.Close()
		reply, err := getProtocol(good)
		check(err == nil && reply != "", "after garbage %q: GetProtocol %q %v", garbage, reply, err)
	}
	select {
	case <-p.done:
		failf("plugin ended")
	default:
	}
}

func main() {
	flag.Parse()
	run, ok := cases[*caseName]
	if *pluginPath == "" || !ok {
		fmt.Fprintf(os.Stderr, "usage: wirejudge -plugin PATH -case NAME (one of %s)\n", strings.Join(caseNames(), ", "))
		os.Exit(2)
	}
	// The plugin runs in a temporary working directory: resolve the path first.
	if abs, err := filepath.Abs(*pluginPath); err == nil {
		*pluginPath = abs
	}
	run()
	if failures > 0 {
		fmt.Printf("%s: %d check(s) failed\n", *caseName, failures)
		os.Exit(1)
	}
	fmt.Printf("%s: ok\n", *caseName)
}
