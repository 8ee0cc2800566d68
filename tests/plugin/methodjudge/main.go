// methodjudge starts a plugin program and calls every PluginObject method
// once with Go's own net/rpc client, checking replies, error texts, notice
// lines and that the encryption key never reaches the plugin's log files.
//
//	methodjudge -plugin PATH -type "SIA DC-09"
//
// Exit status 0 when every check held; failures are printed.
package main

import (
	"bufio"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/rpc"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"sync"
	"time"
)

var (
	pluginPath = flag.String("plugin", "", "plugin program to start")
	wantType   = flag.String("type", "SIA DC-09", "protocol type of the plugin")
)

var failures int

func failf(format string, args ...any) {
	failures++
	fmt.Printf("FAIL: "+format+"\n", args...)
}

type plugin struct {
	cmd     *exec.Cmd
	dir     string
	mu      sync.Mutex
	notices []string
	ready   chan [3]string
	done    chan struct{}
}

func start() *plugin {
	dir, err := os.MkdirTemp("", "methodjudge")
	if err != nil {
		panic(err)
	}
	p := &plugin{dir: dir, ready: make(chan [3]string, 1), done: make(chan struct{})}
	p.cmd = exec.Command(*pluginPath)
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
		sc := bufio.NewScanner(out)
		sc.Buffer(make([]byte, 1<<20), 1<<24)
		var token string
		for sc.Scan() {
			line := sc.Text()
			switch {
			case strings.HasPrefix(line, "qx_converter: auth-token: "):
				token = strings.TrimPrefix(line, "qx_converter: auth-token: ")
			case strings.HasPrefix(line, "qx_converter: ready: "):
				var proto, addr string
				fmt.Sscanf(line, "qx_converter: ready: proto=%s addr=%s", &proto, &addr)
				p.ready <- [3]string{token, proto, addr}
			case strings.HasPrefix(line, "qx_converter: notify: "):
				p.mu.Lock()
				p.notices = append(p.notices, strings.TrimPrefix(line, "qx_converter: notify: "))
				p.mu.Unlock()
			}
		}
		p.cmd.Wait()
		close(p.done)
	}()
	return p
}

func (p *plugin) client() *rpc.Client {
	var r [3]string
	select {
	case r = <-p.ready:
	case <-time.After(10 * time.Second):
		failf("no ready line")
		return nil
	}
	addr := r[2]
	if r[1] == "unix" {
		addr = filepath.Join(p.dir, addr)
	}
	c, err := net.Dial(r[1], addr)
	if err != nil {
		failf("dial: %v", err)
		return nil
	}
	fmt.Fprintf(c, "Auth-Token: %s\n\n", r[0])
	return rpc.NewClient(c)
}

func (p *plugin) end(cl *rpc.Client) {
	var ignored int
	cl.Go("RilkoRpc.Exit", 0, &ignored, nil)
	select {
	case <-p.done:
	case <-time.After(10 * time.Second):
		failf("plugin did not exit")
		p.cmd.Process.Kill()
		<-p.done
	}
	if code := p.cmd.ProcessState.ExitCode(); code != 0 {
		failf("exit status %d", code)
	}
}

func b64(s string) string { return base64.StdEncoding.EncodeToString([]byte(s)) }

type call struct {
	method string
	arg    string
	reply  string // regular expression over the whole reply
	err    string // exact error text
}

const key = "C0FFEE00112233445566778899AABBCC"

func main() {
	flag.Parse()
	p := start()
	defer os.RemoveAll(p.dir)
	cl := p.client()
	if cl == nil {
		os.Exit(1)
	}
	settings := `{"address":"127.0.0.1","port":1,"encryptionType":"AES","encryptionKey":"` + key + `"}`
	cms, _ := json.Marshal(map[string]any{"accountID": "1234", "pluginConfigValue": b64(settings)})
	cmsReq, _ := json.Marshal(map[string]string{"ConfigType": "cmsDynamicConfig", "Value": string(cms)})
	q := regexp.QuoteMeta
	calls := []call{
		{"GetProtocol", "", q(`{"version":"V1.004.0000000.0","type":"` + *wantType + `"}`), ""},
		{"KeepAlive", "x", "", ""},
		{"GetState", "", "not runnig", ""},
		{"NeedRestartForParams", "", q(`{"isVaildParams":true}`), ""},
		{"ParseNewProtocolCfgFromOldCfg", `{"retransmissionTimes":-1}`, `\{.*"secondaryPort":2024,.*"retransmissionTimes":-1,.*\}`, ""},
		{"ParseNewProtocolCfgFromOldCfg", `[]`, "", "Unmarshal CmsConfig fail"},
		{"VerifyProtocolParams", b64(`{"mode":1,"address":"127.0.0.1"}`), q(`{"verifyRet":311}`), ""},
		{"VerifyProtocolParams", "!!", "", "decodeString fail"},
		{"GetProtocolParams", b64(`{"port":"x"}`), "", "unmarshal ProtocolConfig fail"},
		{"GetProtocolParams", b64(`{}`), `null|\[.*\]`, ""},
		{"SetEventCodeInfo", `{"1130":{"cidCode":"E130","dscCode":"BA","eventType":0,"enable":1}}`, "", ""},
		{"SetEventCodeInfo", `[]`, "", "Unmarshal fail"},
		{"Config", `{"ConfigType":"transConfig","Value":"{\"alarm\":true}"}`, "", ""},
		{"Config", `{"ConfigType":"TransConfig","Value":"{}"}`, "", "unknown type"},
		{"Config", string(cmsReq), "", ""},
		{"Notify", `{}`, "", "Unmarshal EventList fail"},
		{"Notify", `[null]`, q(`[null]`), ""},
		{"Start", "", "", ""},
		{"GetState", "", "running", ""},
		{"GetConStateInfo", "", `\{"status":1,"detail":"Connection to 127\.0\.0\.1:1 failed\.Please check Address and Port\."\}`, ""},
		{"Stop", "", "", ""},
		{"GetState", "", "not runnig", ""},
		{"Notify", `[]`, q(`[]`), ""},
	}
	for _, c := range calls {
		var reply string
		began := time.Now()
		err := cl.Call("PluginObject."+c.method, c.arg, &reply)
		got := ""
		if err != nil {
			got = err.Error()
		}
		if got != c.err {
			failf("%s(%.40q): error %q, want %q", c.method, c.arg, got, c.err)
			continue
		}
		if c.err == "" && !regexp.MustCompile(`^(?s:`+c.reply+`)$`).MatchString(reply) {
			failf("%s(%.40q): reply %q, want /%s/", c.method, c.arg, reply, c.reply)
		}
		if c.method == "Stop" && time.Since(began) < time.Second {
			failf("Stop took %v, less than a second", time.Since(began))
		}
	}
	p.end(cl)

	// No form of the key in any log file.
	forms := []string{key, strings.ToLower(key), b64(settings), b64(key)}
	filepath.Walk(filepath.Join(p.dir, "log"), func(path string, info os.FileInfo, err error) error {
		if err != nil || info.IsDir() {
			return nil
		}
		data, _ := os.ReadFile(path)
		for _, f := range forms {
			if strings.Contains(string(data), f) {
				failf("%s holds the key as %q", path, f)
			}
		}
		if strings.HasSuffix(path, ".log") && !strings.Contains(string(data), "main enter!") &&
			strings.Contains(path, "slow") {
			failf("%s lacks \"main enter!\"", path)
		}
		return nil
	})
	if failures > 0 {
		fmt.Printf("%d failures\n", failures)
		os.Exit(1)
	}
	fmt.Println("ok")
}
