// bench_rpc drives a plugin program with Go's net/rpc client and reports
// KeepAlive calls per second (one caller, and 8 callers sharing one
// connection) with the plugin process's CPU time per call, the time from
// process start to the ready line, and the resident memory of the idle
// process.
//
//	bench_rpc -plugin PATH [-calls N] [-starts N]
//	bench_rpc -fixture      act as a plugin: Go's net/rpc behind the same
//	                        stdout lines and token handshake (the reference)
package main

import (
	"bufio"
	"crypto/rand"
	"flag"
	"fmt"
	"math/big"
	"net"
	"net/rpc"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"time"
)

var (
	pluginPath = flag.String("plugin", "", "plugin program to measure")
	pluginArgs = flag.String("args", "", "extra arguments for the plugin, space separated")
	calls      = flag.Int("calls", 20000, "KeepAlive calls per measurement")
	starts     = flag.Int("starts", 20, "process starts for the start-up time")
	fixture    = flag.Bool("fixture", false, "serve as the Go reference plugin")
)

const alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"

func randstr(n int) string {
	b := make([]byte, n)
	for i := range b {
		k, _ := rand.Int(rand.Reader, big.NewInt(int64(len(alphabet))))
		b[i] = alphabet[k.Int64()]
	}
	return string(b)
}

// The reference plugin object.
type PluginObject struct{}

func (p *PluginObject) KeepAlive(arg string, reply *string) error { return nil }
func (p *PluginObject) GetProtocol(arg string, reply *string) error {
	*reply = `{"version":"V1.004.0000000.0","type":"SIA DC-09"}`
	return nil
}

type RilkoRpc struct{}

func (r *RilkoRpc) Exit(status int, reply *int) error { os.Exit(status); return nil }

type bufConn struct {
	*bufio.Reader
	net.Conn
}

func (b bufConn) Read(p []byte) (int, error) { return b.Reader.Read(p) }

func serveFixture() {
	token := randstr(64)
	srv := rpc.NewServer()
	srv.Register(&RilkoRpc{})
	srv.Register(&PluginObject{})
	fmt.Println("qx_converter: objects: RilkoRpc, PluginObject")
	name := randstr(8)
	l, err := net.Listen("unix", name)
	if err != nil {
		fmt.Printf("qx_converter: fatal: %v\n", err)
		return
	}
	fmt.Printf("qx_converter: auth-token: %s\n", token)
	fmt.Printf("qx_converter: ready: proto=unix addr=%s\n", name)
	for {
		c, err := l.Accept()
		if err != nil {
			continue
		}
		go func(c net.Conn) {
			r := bufio.NewReaderSize(c, 4096)
			var block []byte
			for !(len(block) >= 2 && block[len(block)-1] == '\n' && block[len(block)-2] == '\n') {
				b, err := r.ReadByte()
				if err != nil {
					c.Close()
					return
				}
				block = append(block, b)
			}
			if !strings.Contains(string(block), "Auth-Token: "+token+"\n") {
				c.Close()
				return
			}
			srv.ServeConn(bufConn{r, c})
		}(c)
	}
}

type proc struct {
	cmd        *exec.Cmd
	dir        string
	token      string
	addr       string
	readyAfter time.Duration
}

func startPlugin() *proc {
	dir, _ := os.MkdirTemp("", "bench_rpc")
	args := []string{}
	if *pluginArgs != "" {
		args = strings.Fields(*pluginArgs)
	}
	p := &proc{dir: dir, cmd: exec.Command(*pluginPath, args...)}
	p.cmd.Dir = dir
	out, _ := p.cmd.StdoutPipe()
	begin := time.Now()
	if err := p.cmd.Start(); err != nil {
		panic(err)
	}
	r := bufio.NewReader(out)
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			panic("no ready line")
		}
		if v := strings.TrimPrefix(line, "qx_converter: auth-token: "); v != line {
			p.token = strings.TrimSpace(v)
		}
		if v := strings.TrimPrefix(line, "qx_converter: ready: proto=unix addr="); v != line {
			p.addr = filepath.Join(dir, strings.TrimSpace(v))
			p.readyAfter = time.Since(begin)
			break
		}
	}
	return p
}

func (p *proc) client() *rpc.Client {
	c, err := net.Dial("unix", p.addr)
	if err != nil {
		panic(err)
	}
	fmt.Fprintf(c, "Auth-Token: %s\n\n", p.token)
	return rpc.NewClient(c)
}

func (p *proc) stop() {
	p.cmd.Process.Kill()
	p.cmd.Wait()
	os.RemoveAll(p.dir)
}

func rssKiB(pid int) string {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return "?"
	}
	for _, l := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(l, "VmRSS:") {
			return strings.TrimSpace(strings.TrimPrefix(l, "VmRSS:"))
		}
	}
	return "?"
}

// cpuTicks is the user plus system CPU time of process `pid` so far, in
// clock ticks (fields 14 and 15 of /proc/<pid>/stat).
func cpuTicks(pid int) int64 {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return 0
	}
	text := string(data)
	// The command name may hold blanks; the fields follow its closing parenthesis.
	fields := strings.Fields(text[strings.LastIndex(text, ")")+1:])
	if len(fields) < 13 {
		return 0
	}
	var user, system int64
	fmt.Sscan(fields[11], &user)
	fmt.Sscan(fields[12], &system)
	return user + system
}

// The kernel's clock tick on Linux (USER_HZ).
const ticksPerSecond = 100

func rate(cl *rpc.Client, callers int) float64 {
	var wg sync.WaitGroup
	per := *calls / callers
	begin := time.Now()
	for g := 0; g < callers; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			var reply string
			for i := 0; i < per; i++ {
				if err := cl.Call("PluginObject.KeepAlive", "", &reply); err != nil {
					panic(err)
				}
			}
		}()
	}
	wg.Wait()
	return float64(per*callers) / time.Since(begin).Seconds()
}

func main() {
	flag.Parse()
	if *fixture {
		serveFixture()
		return
	}
	if *pluginPath == "" {
		fmt.Fprintln(os.Stderr, "usage: bench_rpc -plugin PATH [-args ARGS] [-calls N] [-starts N] | bench_rpc -fixture")
		os.Exit(2)
	}
	if abs, err := filepath.Abs(*pluginPath); err == nil {
		*pluginPath = abs
	}
	var times []time.Duration
	for i := 0; i < *starts; i++ {
		p := startPlugin()
		times = append(times, p.readyAfter)
		p.stop()
	}
	sort.Slice(times, func(a, b int) bool { return times[a] < times[b] })

	p := startPlugin()
	defer p.stop()
	cl := p.client()
	var reply string
	cl.Call("PluginObject.GetProtocol", "", &reply)
	time.Sleep(200 * time.Millisecond)
	rss := rssKiB(p.cmd.Process.Pid)
	rate(cl, 1) // warm-up
	pid := p.cmd.Process.Pid
	before := cpuTicks(pid)
	seq := rate(cl, 1)
	seqCPU := float64(cpuTicks(pid)-before) / ticksPerSecond / float64(*calls) * 1e6
	par := rate(cl, 8)
	fmt.Printf("%s %s\n", filepath.Base(*pluginPath), *pluginArgs)
	fmt.Printf("  start to ready line: median %v, min %v (%d starts)\n", times[len(times)/2].Round(time.Microsecond),
		times[0].Round(time.Microsecond), len(times))
	fmt.Printf("  idle RSS after one call: %s\n", rss)
	fmt.Printf("  KeepAlive, 1 caller:  %.0f calls/s, %.1f us process CPU per call\n", seq, seqCPU)
	fmt.Printf("  KeepAlive, 8 callers on one connection: %.0f calls/s\n", par)
}
